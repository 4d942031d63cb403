// The option tables, the one place that lists every option and choice.
#include "plugin/description.h"

#include <cstring>
#include <iterator>

#include "camera/camera_state.h"

namespace ccdsim {
namespace {

struct ChoiceEntry {
  const char* label;
  int32_t value;
};

// Holds a pointer to the choices and not a copy, so the array must outlive the entry; the tables
// here are namespace-scope constants.
struct OptionEntry {
  const char* name;
  const ChoiceEntry* choices;
  int32_t choiceCount;
};

// Display order, which is not the order of the values.
constexpr ChoiceEntry kNoiseChoices[] = {{"Off", 0}, {"Simulate", 1}};
constexpr ChoiceEntry kGuideErrorChoices[] = {{"Off", GuideErrorsOff},
                                             {"Sinusoidal", GuideErrorsSinusoidal},
                                             {"Random", GuideErrorsRandom},
                                             {"Both", GuideErrorsBoth}};
constexpr ChoiceEntry kDelayChoices[] = {{"On", 1}, {"Off", 0}};

// Takes the array by reference so that its length is deduced: adding a choice to a table updates
// choiceCount with no number to edit.
template <size_t N>
constexpr OptionEntry Option(const char* name, const ChoiceEntry (&choices)[N]) {
  static_assert(N >= 1 && N <= kMaxOptionChoices);
  return {name, choices, static_cast<int32_t>(N)};
}

constexpr OptionEntry kConnectOptions[] = {Option("Noise", kNoiseChoices),
                                          Option("Guide Errors", kGuideErrorChoices)};
constexpr OptionEntry kRunOptions[] = {Option("Delay", kDelayChoices)};

// FillDescription walks these tables with no run-time limit, so one that outgrows the interface's
// maximum has to stop the build.
static_assert(std::size(kConnectOptions) <= kMaxConnectOptions);
static_assert(std::size(kRunOptions) <= kMaxRunOptions);

// The host field at 0x7F0; its meaning is the host's.
constexpr int32_t kReserved1Value = 10;

// Copies up to and including the terminator, nothing beyond it.
template <size_t N>
void CopyText(char (&field)[N], const char* text) noexcept {
  // strlen leaves out the terminator, so at most N - 1 characters fit: with N = 8, a text of 7 is
  // copied as 8 bytes, and a text of 8 leaves the field as it was.
  const size_t length = std::strlen(text);
  if (length >= N) return;  // never true for the tables here
  std::memcpy(field, text, length + 1);
}

// Writes just the entries in use: choice slots from choiceCount on, and the bytes after each
// text's terminator, keep what the caller had there.
void FillOption(CameraOption& option, const OptionEntry& entry) noexcept {
  CopyText(option.name, entry.name);
  option.choiceCount = entry.choiceCount;
  for (int32_t i = 0; i < entry.choiceCount; ++i) {
    CopyText(option.choices[i].label, entry.choices[i].label);
    option.choices[i].value = entry.choices[i].value;
  }
}

}  // namespace

void FillDescription(CameraDescription& d) noexcept {
  // For a char array sizeof counts the terminator, so equality still fits. Option names and choice
  // labels have no such build-time check and rely on the length test in CopyText.
  static_assert(sizeof(kCameraName) <= kCameraNameSize && sizeof(kModelName) <= kModelNameSize &&
                sizeof(kAboutText) <= kAboutTextSize);
  CopyText(d.cameraName, kCameraName);
  CopyText(d.modelName, kModelName);
  CopyText(d.aboutText, kAboutText);
  d.reserved0 = 0;
  // The counts come from the same tables as the loops, so they always match the number of options
  // filled in. Slots beyond them are not cleared.
  d.connectOptionCount = static_cast<int32_t>(std::size(kConnectOptions));
  for (size_t i = 0; i < std::size(kConnectOptions); ++i) FillOption(d.connectOptions[i], kConnectOptions[i]);
  d.reserved1 = kReserved1Value;
  d.runOptionCount = static_cast<int32_t>(std::size(kRunOptions));
  for (size_t i = 0; i < std::size(kRunOptions); ++i) FillOption(d.runOptions[i], kRunOptions[i]);
}

}  // namespace ccdsim
