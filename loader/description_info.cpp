// Reading the description record defensively: the host trusts no terminator
// and no count it did not check.
#include "loader/description_info.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ccdhost {
namespace {

// Copies the module's fixed-size description record into strings and vectors that no longer depend
// on it. ReadDescription obtains the record from the module and ToDescriptionInfo converts it,
// sending both option tables through ToOptions with their own capacities. FindChoice and
// ChoiceList then work on the converted options alone.
template <size_t N>
std::string BoundedText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

std::vector<OptionInfo> ToOptions(const CameraOption* options, int32_t count, int32_t capacity) {
  std::vector<OptionInfo> out;
  // A count of -3 reads no entries, and one above the capacity reads just the capacity. Entries
  // keep their order, because their index is the slot they feed.
  const int32_t n = std::clamp(count, 0, capacity);
  for (int32_t i = 0; i < n; ++i) {
    OptionInfo option{BoundedText(options[i].name), {}};
    const int32_t choices = std::clamp(options[i].choiceCount, 0, int32_t{kMaxOptionChoices});
    for (int32_t c = 0; c < choices; ++c) {
      option.choices.push_back({BoundedText(options[i].choices[c].label), options[i].choices[c].value});
    }
    out.push_back(std::move(option));
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so "Off" does not match "Offset".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

}  // namespace

DescriptionInfo ToDescriptionInfo(const CameraDescription& record) {
  DescriptionInfo info;
  info.cameraName = BoundedText(record.cameraName);
  info.modelName = BoundedText(record.modelName);
  info.aboutText = BoundedText(record.aboutText);
  info.connectOptions = ToOptions(record.connectOptions, record.connectOptionCount, kMaxConnectOptions);
  info.runOptions = ToOptions(record.runOptions, record.runOptionCount, kMaxRunOptions);
  return info;
}

DescriptionInfo ReadDescription(CTelvoCCDPlugIn& camera) {
  // Large enough to keep off the stack of a small host thread.
  auto record = std::make_unique<CameraDescription>();
  // A field the module leaves untouched then reads as empty text or a count of 0.
  std::memset(record.get(), 0, sizeof(CameraDescription));
  int16_t flagA = 0, flagB = 0, flagC = 0;
  camera.GetDescription(record.get(), &flagA, &flagB, &flagC);
  return ToDescriptionInfo(*record);
}

const ChoiceInfo* FindChoice(const OptionInfo& option, std::string_view label) {
  for (const ChoiceInfo& choice : option.choices) {
    // The pointer leads into `option` and lasts only as long as its choices do. Of two labels
    // differing only in case, the first wins.
    if (EqualsIgnoringCase(choice.label, label)) return &choice;
  }
  return nullptr;
}

std::string ChoiceList(const OptionInfo& option) {
  std::string list;
  for (const ChoiceInfo& choice : option.choices) {
    if (!list.empty()) list += ", ";
    list += choice.label;
  }
  return list.empty() ? "(none)" : list;
}

}  // namespace ccdhost
