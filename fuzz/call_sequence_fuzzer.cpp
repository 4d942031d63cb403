// Fuzzes call sequences: the input is read as operations on two camera slots,
// every interface operation with arbitrary arguments, on simulated time. Each
// step is checked against the contract model; any difference aborts with a
// description of the step, which libFuzzer keeps as a crashing input.
//
// Input format (see fuzz_input.h for how values are read): one byte per
// operation, the low bit choosing the slot and the rest the operation, then
// the operation's arguments. Inputs past kMaxOperations are ignored.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "fuzz/contract_model.h"
#include "fuzz/fuzz_input.h"
#include "plugin/telvo_ccd_plugin.h"
#include "runtime/random.h"
#include "tests/support/fake_clock.h"

extern "C" CTelvoCCDPlugIn* NewPlugIn() noexcept;
extern "C" void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept;

namespace {

using ccdsim::fuzz::Input;
namespace model = ccdsim::model;
namespace fake_clock = ccdsim::fake_clock;

constexpr int kMaxOperations = 4096;
constexpr uint16_t kCanary = 0xA5C3;  // above any noise value
constexpr uint8_t kPattern = 0xEE;    // pre-fill of host records
// Pixels past the filled part checked after each partial read; the whole
// rest of the buffer is checked whenever a frame completes.
constexpr int32_t kNearWindow = 4096;
// The fake clock stays within a range a real host can reach (about 2000 years).
constexpr int64_t kClockLimitMs = int64_t{1} << 46;

// The harness's own scans of the buffer are not what the fuzzer should learn
// from, and their hooks would cost more than the module's code. They stay
// within the buffer, which is checked to be addressable once, at Open.
#if defined(__clang__)
#define CCDSIM_NO_COVERAGE \
  __attribute__((no_sanitize("coverage", "address", "undefined"), noinline))
#else
#define CCDSIM_NO_COVERAGE
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CCDSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CCDSIM_ASAN 1
#endif
#endif
#ifdef CCDSIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

enum Operation : uint8_t {
  OpNewPlugIn,
  OpDeletePlugIn,
  OpGetDescription,
  OpOpen,
  OpClose,
  OpGetSensorSize,
  OpGetSubframe,
  OpGetPixelSize,
  OpGetImageBuffer,
  OpStartExposure,
  OpStartFittingExposure,
  OpAbortExposure,
  OpReadImage,
  OpReadLoop,
  OpSetCooler,
  OpGetCoolerStatus,
  OpGetCapabilities,
  OpGetStatus,
  OpGuideMove,
  OpQueryAlwaysTrue,
  OpSetRunOptions,
  OpNoOperation,
  OpWaitDelay,
  OpQueryAlwaysFalse,
  OpAdvanceClock,
  OpCount
};

int currentStep = 0;

[[noreturn]] __attribute__((format(printf, 2, 3))) void Violation(int slot, const char* format,
                                                                  ...) {
  std::fprintf(stderr, "contract violation at operation %d, slot %d: ", currentStep, slot);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

#define CHECK_EQ(slot, actual, expected)                                                      \
  do {                                                                                        \
    const long long a_ = static_cast<long long>(actual);                                      \
    const long long e_ = static_cast<long long>(expected);                                    \
    if (a_ != e_) Violation(slot, "%s is %lld, expected %lld", #actual, a_, e_);              \
  } while (0)

struct Slot {
  CTelvoCCDPlugIn* camera = nullptr;
  model::Camera model;
  uint16_t* buffer = nullptr;  // the buffer handed out since the last Open
  int32_t dirty = 0;           // pixels [0, dirty) may differ from the canary
};

Slot slots[2];

// The host paints the buffer, as it may between exposures, so that any pixel
// the next readout must not touch can be checked.
CCDSIM_NO_COVERAGE void PaintCanary(uint16_t* buffer, int32_t to) {
  for (int32_t i = 0; i < to; ++i) buffer[i] = kCanary;
}

// The first pixel in [from, to) that differs from `value`, or `to`.
CCDSIM_NO_COVERAGE int32_t FirstOther(const uint16_t* buffer, int32_t from, int32_t to,
                                      uint16_t value) {
  // Blocks without an early exit, so that the compiler can vectorise them.
  constexpr int32_t kBlock = 1024;
  int32_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    uint16_t differs = 0;
    for (int32_t j = i; j < i + kBlock; ++j) differs |= static_cast<uint16_t>(buffer[j] ^ value);
    if (differs != 0) break;
  }
  for (; i < to; ++i) {
    if (buffer[i] != value) return i;
  }
  return to;
}

// The first pixel in [0, count) above `ceiling`, or `count`.
CCDSIM_NO_COVERAGE int32_t FirstAbove(const uint16_t* buffer, int32_t count, uint16_t ceiling) {
  for (int32_t i = 0; i < count; ++i) {
    if (buffer[i] > ceiling) return i;
  }
  return count;
}

void CheckCanary(int slot, const uint16_t* buffer, int32_t from, int32_t to) {
  const int32_t i = FirstOther(buffer, from, to, kCanary);
  if (i < to) Violation(slot, "pixel %d outside the filled subframe changed to %u", i, buffer[i]);
}

CCDSIM_NO_COVERAGE bool AllPattern(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != kPattern) return false;
  }
  return true;
}

// A text field: exactly the text and its terminator, the host's bytes after it.
void CheckText(int slot, const char* field, size_t width, const char* text) {
  const size_t length = std::strlen(text);
  if (std::memcmp(field, text, length + 1) != 0) Violation(slot, "text is not \"%s\"", text);
  if (!AllPattern(field + length + 1, width - length - 1)) {
    Violation(slot, "bytes after \"%s\" were written", text);
  }
}

struct ExpectedChoice {
  const char* label;
  int32_t value;
};

void CheckOption(int slot, const CameraOption& option, const char* name, const ExpectedChoice* choices,
                 int32_t count) {
  CheckText(slot, option.name, sizeof option.name, name);
  CHECK_EQ(slot, option.choiceCount, count);
  for (int32_t i = 0; i < count; ++i) {
    CheckText(slot, option.choices[i].label, sizeof option.choices[i].label, choices[i].label);
    CHECK_EQ(slot, option.choices[i].value, choices[i].value);
  }
  for (int32_t i = count; i < kMaxOptionChoices; ++i) {
    if (!AllPattern(&option.choices[i], sizeof option.choices[i])) {
      Violation(slot, "choice %d of \"%s\" beyond its count was written", i, name);
    }
  }
}

void CheckDescription(int slot, const CameraDescription& d) {
  CheckText(slot, d.cameraName, sizeof d.cameraName, "Simulator");
  CheckText(slot, d.modelName, sizeof d.modelName, "Simulator");
  // Three lines, the first fixed; nothing after the terminator.
  const char* about = d.aboutText;
  const void* end = std::memchr(about, '\0', sizeof d.aboutText);
  if (end == nullptr) Violation(slot, "about text has no terminator");
  const size_t length = static_cast<size_t>(static_cast<const char*>(end) - about);
  if (std::strncmp(about, "CCD simulator Version 3.00\n", 27) != 0) {
    Violation(slot, "about text starts \"%.27s\"", about);
  }
  if (std::count(about, about + length, '\n') != 2 || about[length - 1] == '\n') {
    Violation(slot, "about text is not three lines");
  }
  if (!AllPattern(about + length + 1, sizeof d.aboutText - length - 1)) {
    Violation(slot, "bytes after the about text were written");
  }
  CHECK_EQ(slot, d.reserved0, 0);
  CHECK_EQ(slot, d.connectOptionCount, 2);
  static constexpr ExpectedChoice kNoise[] = {{"Off", 0}, {"Simulate", 1}};
  static constexpr ExpectedChoice kGuide[] = {{"Off", 0}, {"Sinusoidal", 2}, {"Random", 1}, {"Both", 3}};
  static constexpr ExpectedChoice kDelay[] = {{"On", 1}, {"Off", 0}};
  CheckOption(slot, d.connectOptions[0], "Noise", kNoise, 2);
  CheckOption(slot, d.connectOptions[1], "Guide Errors", kGuide, 4);
  for (int i = 2; i < kMaxConnectOptions; ++i) {
    if (!AllPattern(&d.connectOptions[i], sizeof d.connectOptions[i])) {
      Violation(slot, "connect option %d beyond the count was written", i);
    }
  }
  CHECK_EQ(slot, d.reserved1, 10);
  CHECK_EQ(slot, d.runOptionCount, 1);
  CheckOption(slot, d.runOptions[0], "Delay", kDelay, 2);
  for (int i = 1; i < kMaxRunOptions; ++i) {
    if (!AllPattern(&d.runOptions[i], sizeof d.runOptions[i])) {
      Violation(slot, "run option %d beyond the count was written", i);
    }
  }
}

// After a completing read: the pixels left outside the subframe, the noise
// floor of a dark frame, and the centre of each star the model can place.
void CheckCompletedFrame(int s, const Slot& slot) {
  const model::Camera& m = slot.model;
  const int32_t total = m.SubframePixels();
  CheckCanary(s, slot.buffer, total, model::kFramePixels);
  if (!m.LightFrame()) {
    const uint16_t ceiling = m.NoiseOn() ? model::kNoiseMax : 0;
    const int32_t i = FirstAbove(slot.buffer, total, ceiling);
    if (i < total) Violation(s, "dark pixel %d is %u", i, slot.buffer[i]);
    return;
  }
  for (const model::StarSpot& star : model::kStarSpots) {
    const int32_t expected = m.ExpectedStarCentre(star);
    if (expected < 0) continue;
    const int32_t index = (star.y - m.SubframeY()) * m.SubframeWidth() + (star.x - m.SubframeX());
    if (slot.buffer[index] != expected) {
      Violation(s, "star at (%d, %d) has centre %u, expected %d", star.x, star.y,
                slot.buffer[index], expected);
    }
  }
}

// One ReadImage call, checked; true when it reported done.
bool ReadOnce(int s, Slot& slot, bool nullOut) {
  int16_t done = -7;
  int32_t percent = -7;
  const model::ReadAnswer want = slot.model.Read();
  const int32_t result = nullOut ? slot.camera->ReadImage(nullptr, nullptr)
                                 : slot.camera->ReadImage(&done, &percent);
  CHECK_EQ(s, result, want.result);
  if (!nullOut) {
    CHECK_EQ(s, done, want.done);
    CHECK_EQ(s, percent, want.percent);
  }
  if (slot.camera->GetImageBuffer() != slot.buffer) Violation(s, "ReadImage moved the buffer");
  if (want.result == ResultOk) {
    if (slot.model.ReadCalls() > model::kMaxReadCalls && !slot.model.DoneSeen()) {
      Violation(s, "not done after %d reads", slot.model.ReadCalls());
    }
    const int32_t written = want.completed ? slot.model.SubframePixels() : want.untouchedFrom;
    slot.dirty = std::max(slot.dirty, written);
    if (want.completed) {
      CheckCompletedFrame(s, slot);
    } else if (want.done == 0) {
      const int32_t to = want.untouchedFrom + kNearWindow < model::kFramePixels
                             ? want.untouchedFrom + kNearWindow
                             : model::kFramePixels;
      CheckCanary(s, slot.buffer, want.untouchedFrom, to);
    }
  }
  return want.done == 1;
}

void CheckStatus(int s, Slot& slot, bool nullOut) {
  const model::StatusAnswer want = slot.model.Poll(fake_clock::Now());
  int32_t status = -7;
  int16_t shutter = -7;
  if (nullOut) {
    slot.camera->GetStatus(nullptr, nullptr);
    return;
  }
  slot.camera->GetStatus(&status, &shutter);
  CHECK_EQ(s, status, want.status);
  CHECK_EQ(s, shutter, want.shutterOpen);
}

void AdvanceClock(Input& in) {
  int64_t step = 0;
  switch (in.U8() % 4) {
    case 0: step = in.U8(); break;                        // within a poll interval
    case 1: step = int64_t{in.U16()} * 10; break;         // up to about 11 minutes
    case 2: step = int64_t{in.U32()} * 10; break;         // up to the longest exposure
    default: step = model::kReadoutMs + in.U8() - 128; break;  // around a readout's end
  }
  const int64_t now = fake_clock::Now();
  fake_clock::Set(now + step < kClockLimitMs ? now + step : kClockLimitMs);
}

void Run(int s, Operation op, Input& in) {
  Slot& slot = slots[s];
  if (op == OpNewPlugIn) {
    if (slot.camera != nullptr) return;  // keep the host honest: no object is lost
    slot.camera = NewPlugIn();
    if (slot.camera == nullptr) Violation(s, "NewPlugIn returned null");
    slot.model = model::Camera();
    slot.buffer = nullptr;
    return;
  }
  if (op == OpAdvanceClock) {
    AdvanceClock(in);
    return;
  }
  if (slot.camera == nullptr) {
    if (op == OpDeletePlugIn) DeletePlugIn(nullptr);
    return;
  }
  CTelvoCCDPlugIn& camera = *slot.camera;
  model::Camera& m = slot.model;

  switch (op) {
    case OpDeletePlugIn:
      DeletePlugIn(slot.camera);
      slot = Slot();
      break;
    case OpGetDescription: {
      static CameraDescription description;
      std::memset(&description, kPattern, sizeof description);
      int16_t flags[3] = {-7, -7, -7};
      if (in.Bit()) {
        camera.GetDescription(nullptr, nullptr, nullptr, nullptr);
        break;
      }
      camera.GetDescription(&description, &flags[0], &flags[1], &flags[2]);
      for (int16_t flag : flags) CHECK_EQ(s, flag, 1);
      CheckDescription(s, description);
      break;
    }
    case OpOpen: {
      const int32_t reserved = in.Int32();
      const bool nullRecord = in.Bit();
      const ConnectOptionValues values{in.Int16(), in.Int32()};
      CHECK_EQ(s, camera.Open(reserved, nullRecord ? nullptr : &values), ResultOk);
      if (nullRecord) {
        m.Open(0, 0);
      } else {
        m.Open(values.noise, values.guideErrors);
      }
      slot.buffer = camera.GetImageBuffer();
      if (slot.buffer == nullptr) Violation(s, "Open succeeded without a buffer");
#ifdef CCDSIM_ASAN
      if (__asan_region_is_poisoned(slot.buffer, sizeof(uint16_t) * model::kFramePixels) != nullptr) {
        Violation(s, "the buffer is smaller than the sensor");
      }
#endif
      PaintCanary(slot.buffer, model::kFramePixels);
      slot.dirty = 0;
      break;
    }
    case OpClose:
      camera.Close();
      m.Close();
      slot.buffer = nullptr;
      if (camera.GetImageBuffer() != nullptr) Violation(s, "buffer after Close");
      break;
    case OpGetSensorSize: {
      int32_t width = -7, height = -7;
      camera.GetSensorSize(&width, &height);
      CHECK_EQ(s, width, model::kSensorWidth);
      CHECK_EQ(s, height, model::kSensorHeight);
      camera.GetSensorSize(nullptr, nullptr);
      break;
    }
    case OpGetSubframe: {
      int32_t v[4] = {-7, -7, -7, -7};
      if (in.Bit()) {
        camera.GetSubframe(nullptr, nullptr, nullptr, nullptr);
        break;
      }
      camera.GetSubframe(&v[0], &v[1], &v[2], &v[3]);
      CHECK_EQ(s, v[0], m.SubframeX());
      CHECK_EQ(s, v[1], m.SubframeY());
      CHECK_EQ(s, v[2], m.SubframeWidth());
      CHECK_EQ(s, v[3], m.SubframeHeight());
      break;
    }
    case OpGetPixelSize: {
      double width = -7, height = -7;
      const int16_t binned = in.Int16();
      CHECK_EQ(s, camera.GetPixelSize(&width, &height, binned), 1);
      if (width != model::kPixelSizeUm || height != model::kPixelSizeUm) {
        Violation(s, "pixel size %g x %g", width, height);
      }
      CHECK_EQ(s, camera.GetPixelSize(nullptr, nullptr, binned), 1);
      break;
    }
    case OpGetImageBuffer:
      if (camera.GetImageBuffer() != slot.buffer) {
        Violation(s, "GetImageBuffer is %p, expected %p", static_cast<void*>(camera.GetImageBuffer()),
                  static_cast<void*>(slot.buffer));
      }
      break;
    case OpStartExposure:
    case OpStartFittingExposure: {
      const uint32_t duration = in.Duration();
      int32_t x, y, width, height, binX, binY;
      if (op == OpStartExposure) {
        x = in.Int32(), y = in.Int32(), width = in.Int32(), height = in.Int32();
        binX = in.Int32(), binY = in.Int32();
      } else {
        // A subframe on the sensor, so that readouts of every size happen.
        binX = 1 + in.U8() % 4, binY = 1 + in.U8() % 4;
        const int32_t columns = model::kSensorWidth / binX, rows = model::kSensorHeight / binY;
        x = in.U16() % (columns + 1), y = in.U16() % (rows + 1);
        width = in.U16() % (columns - x + 1), height = in.U16() % (rows - y + 1);
      }
      const int16_t light = in.Int16();
      const int32_t reserved1 = in.Int32(), reserved2 = in.Int32();
      const int32_t want =
          m.StartExposure(duration, x, y, width, height, binX, binY, light, fake_clock::Now());
      CHECK_EQ(s, camera.StartExposure(duration, x, y, width, height, binX, binY, light, reserved1,
                                       reserved2),
               want);
      if (want == ResultOk && slot.buffer != nullptr) {
        PaintCanary(slot.buffer, slot.dirty);
        slot.dirty = 0;
      }
      break;
    }
    case OpAbortExposure:
      camera.AbortExposure();
      m.AbortExposure();
      break;
    case OpReadImage:
      ReadOnce(s, slot, in.Bit());
      break;
    case OpReadLoop: {
      // A host's read loop: until done, at most as long as a host would wait.
      const int limit = 1 + in.U8() % 64;
      for (int call = 0; call < limit; ++call) {
        if (ReadOnce(s, slot, false)) break;
      }
      break;
    }
    case OpSetCooler:
      CHECK_EQ(s, camera.SetCooler(in.Int16(), in.Int16(), in.Real()), 1);
      break;
    case OpGetCoolerStatus: {
      int32_t a = -7;
      double b = -7, c = -7;
      int16_t d = -7;
      CHECK_EQ(s, camera.GetCoolerStatus(&a, &b, &c, &d), ResultOk);
      CHECK_EQ(s, a, 1);
      if (b != 0.0 || c != 0.0) Violation(s, "cooler status %g, %g", b, c);
      CHECK_EQ(s, d, 101);
      CHECK_EQ(s, camera.GetCoolerStatus(nullptr, nullptr, nullptr, nullptr), ResultOk);
      break;
    }
    case OpGetCapabilities: {
      int32_t ints[4] = {-7, -7, -7, -7};
      int16_t flags[5] = {-7, -7, -7, -7, -7};
      camera.GetCapabilities(&ints[0], &ints[1], &ints[2], &ints[3], &flags[0], &flags[1],
                             &flags[2], &flags[3], &flags[4]);
      const int32_t wantInts[4] = {768, 512, 1, 1};
      const int16_t wantFlags[5] = {0, 1, 1, 0, 1};
      for (int i = 0; i < 4; ++i) CHECK_EQ(s, ints[i], wantInts[i]);
      for (int i = 0; i < 5; ++i) CHECK_EQ(s, flags[i], wantFlags[i]);
      break;
    }
    case OpGetStatus:
      CheckStatus(s, slot, in.Bit());
      break;
    case OpGuideMove: {
      const int32_t x = in.Int32(), y = in.Int32();
      const int repeats = 1 + in.U8() * 8;  // up to a couple of thousand
      for (int i = 0; i < repeats; ++i) CHECK_EQ(s, camera.GuideMove(x, y), ResultOk);
      m.GuideMove(x, y);
      break;
    }
    case OpQueryAlwaysTrue:
      CHECK_EQ(s, camera.QueryAlwaysTrue(), 1);
      break;
    case OpSetRunOptions: {
      const bool nullRecord = in.Bit();
      const RunOptionValues values{in.Int16()};
      const int32_t want = m.SetRunOptions(nullRecord ? nullptr : &values.delay);
      CHECK_EQ(s, camera.SetRunOptions(nullRecord ? nullptr : &values), want);
      break;
    }
    case OpNoOperation:
      camera.NoOperation();
      break;
    case OpWaitDelay: {
      const int64_t before = fake_clock::Now();
      CHECK_EQ(s, camera.WaitDelay(in.Int32()), ResultOk);
      const int64_t waited = fake_clock::Now() - before;
      if (waited < m.DelayMs()) {
        Violation(s, "WaitDelay held %lld ms, expected %lld", static_cast<long long>(waited),
                  static_cast<long long>(m.DelayMs()));
      }
      if (m.DelayMs() == 0 && waited != 0) Violation(s, "WaitDelay waited with Delay off");
      break;
    }
    case OpQueryAlwaysFalse:
      CHECK_EQ(s, camera.QueryAlwaysFalse(), 0);
      break;
    case OpNewPlugIn:
    case OpAdvanceClock:
    case OpCount:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input starts from a freshly loaded module: clock and generator.
  fake_clock::Set(0);
  ccdsim::SetThreadRandomState(ccdsim::kLcgSeed);
  // Both objects exist from the start; the input may delete and renew them.
  Input none(nullptr, 0);
  for (int s = 0; s < 2; ++s) Run(s, OpNewPlugIn, none);
  Input in(data, size);
  for (currentStep = 0; currentStep < kMaxOperations && !in.Empty(); ++currentStep) {
    const uint8_t code = in.U8();
    Run(code & 1, static_cast<Operation>((code >> 1) % OpCount), in);
  }
  for (Slot& slot : slots) {
    DeletePlugIn(slot.camera);
    slot = Slot();
  }
  return 0;
}
