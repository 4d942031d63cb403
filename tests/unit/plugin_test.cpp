// The plug-in object through the host's interface: defaults, fixed answers,
// the description record byte for byte, null out-pointers, independent
// objects, and arbitrary call orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/simulator_plugin.h"
#include "runtime/random.h"
#include "tests/support/camera_checks.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

// GoogleTest builds this fixture anew for each test, so the tests start with a closed camera and
// share no camera state. Calls go through `camera`, as a host would make them, while `plugin`
// gives access to State() for what the interface does not report.
class PlugIn : public ::testing::Test {
 protected:
  // The clock is set through free functions rather than held by the fixture, so a time left by one
  // test would carry over into the next without this.
  void SetUp() override { fake_clock::Set(0); }

  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
};

// The out variables start at -1 because most expected answers are 0, and only a value that was
// really written can then pass.
TEST_F(PlugIn, FreshObjectIsIdleClosedAndEmpty) {
  int32_t status = -1;
  int16_t shutter = -1;
  camera.GetStatus(&status, &shutter);
  EXPECT_EQ(status, StatusIdle);
  EXPECT_EQ(shutter, 0);
  int32_t sub[4] = {-1, -1, -1, -1};
  camera.GetSubframe(&sub[0], &sub[1], &sub[2], &sub[3]);
  EXPECT_EQ(std::vector<int32_t>(sub, sub + 4), std::vector<int32_t>(4, 0));
  // A null buffer is how a closed camera shows itself here; the random-order test below relies on
  // the same sign to predict ReadImage's result.
  EXPECT_EQ(camera.GetImageBuffer(), nullptr);

  const CameraState& s = plugin.State();
  EXPECT_EQ(s.binX, 1);
  EXPECT_EQ(s.binY, 1);
  EXPECT_EQ(s.deadline, 0);
  EXPECT_EQ(s.pixelsRead, 0);
  EXPECT_EQ(s.lightFrame, 0);
  EXPECT_EQ(s.noiseOn, 0);
  EXPECT_EQ(s.guideErrorMode, 0);
  EXPECT_EQ(s.delayOn, 0);
  EXPECT_EQ(s.driftX, 0.0);
  EXPECT_EQ(s.driftY, 0.0);
}

// The readout never bins, so neither does the pixel size, whatever binning the
// last accepted exposure asked for.
TEST_F(PlugIn, PixelSizeStaysUnbinnedAfterABinnedExposure) {
  ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
  // 384 x 256 is the full 768 x 512 sensor at 2 x 2 binning, so the request is accepted and a
  // pixel size that followed the binning would come out as 18.
  ASSERT_EQ(camera.StartExposure(1, 0, 0, 384, 256, 2, 2, 1, 0, 0), ResultOk);
  double w = -1.0, h = -1.0;
  EXPECT_EQ(camera.GetPixelSize(&w, &h, 1), 1);
  EXPECT_EQ(w, 9.0);
  EXPECT_EQ(h, 9.0);
}

TEST_F(PlugIn, FixedPropertiesAnswerTheSameOpenOrClosed) {
  // The closed pass must come first: the fixture starts closed, and nothing in the loop closes the
  // camera again.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) {
      ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
    }

    int32_t width = -1, height = -1;
    camera.GetSensorSize(&width, &height);
    EXPECT_EQ(width, 768);
    EXPECT_EQ(height, 512);

    // The flag is tried as zero, one and a negative number, since a host may pass any 16-bit value
    // and the answer must not depend on it.
    for (const int16_t binned : {int16_t{0}, int16_t{1}, int16_t{-3}}) {
      double w = -1.0, h = -1.0;
      EXPECT_EQ(camera.GetPixelSize(&w, &h, binned), 1);
      EXPECT_EQ(w, 9.0);
      EXPECT_EQ(h, 9.0);
    }

    int32_t a = -1, b = -1, c = -1, d = -1;
    int16_t e = -1, f = -1, g = -1, h = -1, i = -1;
    camera.GetCapabilities(&a, &b, &c, &d, &e, &f, &g, &h, &i);
    // The four 32-bit and five 16-bit answers are widened into one vector, so a single comparison
    // checks values and argument order together. The first two repeat the sensor size.
    EXPECT_EQ(std::vector<int32_t>({a, b, c, d, e, f, g, h, i}),
              std::vector<int32_t>({768, 512, 1, 1, 0, 1, 1, 0, 1}));

    int32_t coolerA = -1;
    double coolerB = -1.0, coolerC = -1.0;
    int16_t coolerD = -1;
    EXPECT_EQ(camera.GetCoolerStatus(&coolerA, &coolerB, &coolerC, &coolerD), ResultOk);
    EXPECT_EQ(coolerA, 1);
    EXPECT_EQ(coolerB, 0.0);
    EXPECT_EQ(coolerC, 0.0);
    EXPECT_EQ(coolerD, 101);

    // The second pass reads the cooler status after these calls from the first, so it also shows
    // that neither an ordinary setpoint nor an extreme one changes the reported values.
    EXPECT_EQ(camera.SetCooler(1, 0, -20.0), 1);
    EXPECT_EQ(camera.SetCooler(0, 5, 1e300), 1);
    EXPECT_EQ(camera.QueryAlwaysTrue(), 1);
    EXPECT_EQ(camera.QueryAlwaysFalse(), 0);
    camera.NoOperation();
    EXPECT_EQ(camera.GuideMove(0, 0), ResultOk);
  }
}

// A host may pass null for any answer it does not want.
TEST_F(PlugIn, NullOutPointersAreSkipped) {
  camera.GetDescription(nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
  camera.GetSensorSize(nullptr, nullptr);
  camera.GetSubframe(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(camera.GetPixelSize(nullptr, nullptr, 1), 1);
  EXPECT_EQ(camera.GetCoolerStatus(nullptr, nullptr, nullptr, nullptr), ResultOk);
  camera.GetCapabilities(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(camera.StartExposure(0, 0, 0, 100, 100, 1, 1, 1, 0, 0), ResultOk);
  camera.GetStatus(nullptr, nullptr);
  fake_clock::Set(1);
  camera.GetStatus(nullptr, nullptr);  // still makes its transition
  int32_t status = -1;
  camera.GetStatus(&status, nullptr);
  EXPECT_EQ(status, StatusReading);
  // 100 x 100 is 10000 pixels, read in chunks of 10000 / 20 = 500, so twenty calls finish the
  // frame although their answers are discarded. The call after the loop then has to report done.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(camera.ReadImage(nullptr, nullptr), ResultOk);
  int16_t done = 0;
  camera.ReadImage(&done, nullptr);
  EXPECT_EQ(done, 1);
  camera.Close();
  EXPECT_EQ(camera.ReadImage(nullptr, nullptr), ErrNotOpen);
}

// Open zeroes the subframe but keeps pixelsRead: the readout that follows is
// done at once and touches neither the new buffer nor the generator.
TEST_F(PlugIn, ReadoutRightAfterOpenIsDoneAtOnce) {
  // The fresh thread gives the readout its own generator state. Noise and both guide errors are
  // switched on so that an unwanted fill or stamp would show in the generator or the drift.
  testing::OnFreshThread([&] {
    const ConnectOptionValues values{1, GuideErrorsBoth};
    ASSERT_EQ(camera.Open(0, &values), ResultOk);
    ASSERT_EQ(camera.StartExposure(0, 0, 0, 768, 512, 1, 1, 1, 0, 0), ResultOk);
    int16_t done = -1;
    int32_t percent = -1;
    // Seven chunks of 393216 / 20 = 19660 pixels make 137620, which is 34.99 % and is reported
    // rounded down as 34. The readout is thus left partway, with a nonzero pixelsRead.
    for (int i = 0; i < 7; ++i) camera.ReadImage(&done, &percent);
    ASSERT_EQ(percent, 34);

    ASSERT_EQ(camera.Open(0, &values), ResultOk);
    // The pointer is fetched after the second Open, because one taken earlier need not refer to
    // the current buffer.
    uint16_t* buffer = camera.GetImageBuffer();
    std::fill(buffer, buffer + kFramePixels, uint16_t{0xBEEF});
    // The seven partial calls have already drawn noise values, so the state is compared with this
    // snapshot and not with the starting value 1.
    const uint32_t rng = ThreadRandomState();
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(camera.ReadImage(&done, &percent), ResultOk);
      EXPECT_EQ(done, 1);
      EXPECT_EQ(percent, 100);
    }
    EXPECT_EQ(std::count(buffer, buffer + kFramePixels, uint16_t{0xBEEF}), kFramePixels);
    EXPECT_EQ(ThreadRandomState(), rng);
    EXPECT_EQ(plugin.State().driftX, 0.0);
  });
}

// ---------------------------------------------------------------------------
// The description record
// ---------------------------------------------------------------------------

// The bytes a host pre-fills: position-dependent, so a shifted write shows.
uint8_t Pattern(size_t offset) { return static_cast<uint8_t>(offset * 37 + 11); }

// Copies the text and its terminator only. The bytes after it in the field keep the pattern, so
// the comparison also demands that the plug-in does not clear or pad the field. Nothing is
// bounds-checked: the offset plus the text length plus one must fit in the vector.
void PutText(std::vector<uint8_t>& bytes, size_t offset, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.c_str(), text.size() + 1);
}
// Stores the low byte first whatever the byte order of the test machine, so 10 becomes 0A 00 00
// 00. The unsigned copy makes the shifts well defined for negative values too.
void PutInt32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (size_t k = 0; k < 4; ++k) bytes[offset + k] = static_cast<uint8_t>(u >> (8 * k));
}
void PutInt16(std::vector<uint8_t>& bytes, size_t offset, int16_t value) {
  const auto u = static_cast<uint16_t>(value);
  bytes[offset] = static_cast<uint8_t>(u);
  bytes[offset + 1] = static_cast<uint8_t>(u >> 8);
}

// One expected choice. The label can have at most 15 characters, because its terminator must fit
// before the value 16 bytes in.
struct ChoiceBytes {
  std::string label;
  int32_t value;
};
// An option holds its name in 24 bytes, the choice count at +24, and choices from +28 at 20 bytes
// each, with the value 16 bytes into the choice. For the option at 0x124 + 348 = 640, choice 1
// starts at 640 + 28 + 20 = 688 and its value at 704. The stride of 348 is 28 + 16 * 20, room for
// sixteen choices.
void PutOption(std::vector<uint8_t>& bytes, size_t offset, const std::string& name,
               const std::vector<ChoiceBytes>& choices) {
  PutText(bytes, offset, name);
  PutInt32(bytes, offset + 24, static_cast<int32_t>(choices.size()));
  for (size_t i = 0; i < choices.size(); ++i) {
    PutText(bytes, offset + 28 + 20 * i, choices[i].label);
    PutInt32(bytes, offset + 28 + 20 * i + 16, choices[i].value);
  }
}

// getline drops the separators and yields no extra line for a trailing newline: "a\nb" and
// "a\nb\n" both give two lines. That is why the caller checks the last character separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line, '\n');) lines.push_back(line);
  return lines;
}

// Both the record and the expectation start from the same pattern. The expected fields are then
// laid over one copy while the plug-in fills the other, so a byte that neither side should write
// must still match the pattern.
TEST_F(PlugIn, DescriptionIsWrittenByteForByteAndLeavesTheRestAsSupplied) {
  std::vector<uint8_t> record(sizeof(CameraDescription));
  for (size_t i = 0; i < record.size(); ++i) record[i] = Pattern(i);
  std::vector<uint8_t> want = record;
  CameraDescription description;
  std::memcpy(&description, record.data(), record.size());

  int16_t flags[3] = {0, 0, 0};
  camera.GetDescription(&description, &flags[0], &flags[1], &flags[2]);
  EXPECT_EQ(std::vector<int16_t>(flags, flags + 3), std::vector<int16_t>({1, 1, 1}));
  std::memcpy(record.data(), &description, record.size());

  // The about text's wording is the module's own; its shape is fixed.
  const char* aboutField = reinterpret_cast<const char*>(record.data() + 0x01E);
  // The search stops at 0x01E + 256 = 0x11E, where the next field begins. The assertion has to
  // precede the string below, which would otherwise be built up to a null pointer.
  const void* terminator = std::memchr(aboutField, 0, 256);
  ASSERT_NE(terminator, nullptr) << "about text not terminated within its field";
  const std::string about(aboutField, static_cast<const char*>(terminator));
  const std::vector<std::string> lines = Lines(about);
  ASSERT_EQ(lines.size(), 3u) << about;
  EXPECT_EQ(lines[0], "CCD simulator Version 3.00");
  EXPECT_NE(lines[1].find("ccdsim"), std::string::npos) << "maker line names the project";
  EXPECT_NE(lines[2].find("README"), std::string::npos) << "support line points to the README";
  EXPECT_NE(about.back(), '\n');

  PutText(want, 0x000, "Simulator");
  PutText(want, 0x00F, "Simulator");
  // The text just read is put back as its own expectation, so here the comparison only covers the
  // bytes after its terminator; the wording was checked above.
  PutText(want, 0x01E, about);
  PutInt16(want, 0x11E, 0);
  PutInt32(want, 0x120, 2);
  PutOption(want, 0x124, "Noise", {{"Off", 0}, {"Simulate", 1}});
  PutOption(want, 0x124 + 348, "Guide Errors",
            {{"Off", 0}, {"Sinusoidal", 2}, {"Random", 1}, {"Both", 3}});
  // The options from 0x124 at 348 bytes each reach this offset after five slots: 292 + 5 * 348 =
  // 2032 = 0x7F0. Only two slots are filled, and the other three must keep the pattern.
  PutInt32(want, 0x7F0, 10);
  PutInt32(want, 0x7F4, 1);
  PutOption(want, 0x7F8, "Delay", {{"On", 1}, {"Off", 0}});

  std::ostringstream diffs;
  size_t count = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i] == want[i]) continue;
    // The counter rises for every differing byte, but only the first eight are listed, which keeps
    // the message readable if a whole field has shifted.
    if (count++ < 8) {
      diffs << " 0x" << std::hex << i << ": got 0x" << int{record[i]} << ", want 0x" << int{want[i]}
            << std::dec << ";";
    }
  }
  EXPECT_EQ(count, 0u) << count << " bytes differ:" << diffs.str();
}

// A host shows the choices in order and passes back the picked choice's value.
TEST_F(PlugIn, PickedChoiceValuesReachTheCamera) {
  // Zeroed first because GetDescription leaves the bytes it does not use as supplied.
  CameraDescription d{};
  camera.GetDescription(&d, nullptr, nullptr, nullptr);
  // Looks the choice up by label because position and value differ: "Sinusoidal" is at index 1
  // with value 2, "Random" at index 2 with value 1. An unknown label records a failure and returns
  // -1, so the test carries on.
  auto valueOf = [](const CameraOption& option, const char* label) {
    for (int32_t i = 0; i < option.choiceCount; ++i) {
      if (std::strcmp(option.choices[i].label, label) == 0) return option.choices[i].value;
    }
    ADD_FAILURE() << "no choice " << label << " in " << option.name;
    return -1;
  };
  const struct {
    const char* noise;
    const char* guide;
    int16_t wantNoise;
    int32_t wantGuide;
  } picks[] = {{"Simulate", "Sinusoidal", 1, 2}, {"Off", "Random", 0, 1}, {"Simulate", "Both", 1, 3}};
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.guide);
    const ConnectOptionValues values{static_cast<int16_t>(valueOf(d.connectOptions[0], pick.noise)),
                                     valueOf(d.connectOptions[1], pick.guide)};
    // Each round opens the camera again without closing it, so the options of the latest Open must
    // replace the earlier ones.
    ASSERT_EQ(camera.Open(0, &values), ResultOk);
    EXPECT_EQ(plugin.State().noiseOn, pick.wantNoise);
    EXPECT_EQ(plugin.State().guideErrorMode, pick.wantGuide);
  }
  const RunOptionValues delay{static_cast<int16_t>(valueOf(d.runOptions[0], "On"))};
  EXPECT_EQ(camera.SetRunOptions(&delay), ResultOk);
  EXPECT_EQ(plugin.State().delayOn, 1);
}

// ---------------------------------------------------------------------------
// Two objects
// ---------------------------------------------------------------------------

TEST_F(PlugIn, TwoObjectsKeepIndependentExposuresOptionsAndDrift) {
  CSimulatorPlugIn otherPlugin;
  CTelvoCCDPlugIn& other = otherPlugin;
  const ConnectOptionValues a{1, 1}, b{0, 2};
  ASSERT_EQ(camera.Open(0, &a), ResultOk);
  ASSERT_EQ(other.Open(0, &b), ResultOk);
  EXPECT_NE(camera.GetImageBuffer(), other.GetImageBuffer());
  const RunOptionValues on{1};
  other.SetRunOptions(&on);
  other.GuideMove(100, 100);
  ASSERT_EQ(camera.StartExposure(10, 1, 2, 3, 4, 1, 1, 1, 0, 0), ResultOk);
  ASSERT_EQ(other.StartExposure(100, 5, 6, 7, 8, 1, 1, 0, 0, 0), ResultOk);

  // At 101 the exposure of length 10 has ended and the one of length 100 has not, so a deadline
  // shared between the objects would make one of the two answers wrong.
  fake_clock::Set(101);
  int32_t status = 0, otherStatus = 0;
  int16_t shutter = 0, otherShutter = 0;
  camera.GetStatus(&status, &shutter);
  other.GetStatus(&otherStatus, &otherShutter);
  EXPECT_EQ(status, StatusReading);
  EXPECT_EQ(otherStatus, StatusExposing);
  other.AbortExposure();
  camera.GetStatus(&status, &shutter);
  EXPECT_EQ(status, StatusReading);  // the other's abort is not ours

  int32_t sub[4];
  camera.GetSubframe(&sub[0], &sub[1], &sub[2], &sub[3]);
  EXPECT_EQ(std::vector<int32_t>(sub, sub + 4), std::vector<int32_t>({1, 2, 3, 4}));
  const CameraState& s = plugin.State();
  EXPECT_EQ(s.noiseOn, 1);
  EXPECT_EQ(s.guideErrorMode, 1);
  EXPECT_EQ(s.delayOn, 0);
  // The moves of 100 went to the other object alone, where they count as 2.0 pixels in x. This
  // camera has read nothing out, so its random walk has not added any drift either.
  EXPECT_EQ(s.driftX, 0.0);
  EXPECT_EQ(otherPlugin.State().driftX, 2.0);
}

// ---------------------------------------------------------------------------
// Any order of calls
// ---------------------------------------------------------------------------

// A host calling everything in arbitrary order, with arbitrary arguments:
// every accepted subframe lies on the sensor, answers stay in range, and a
// read loop started from any state ends.
TEST_F(PlugIn, ArbitraryCallOrdersKeepTheInvariants) {
  // The fixed seed makes a failure repeatable with the same build. The distribution, and the order
  // in which call arguments are evaluated, may differ between toolchains, so no check may depend
  // on the particular calls made.
  std::mt19937 pick(20240611);  // drives the calls only; no pinned values
  auto any = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(pick); };
  // Picks from the ranges where bounds checks tend to break: negative, tiny, around the limit (765
  // to 771 for 768) and near the 32-bit maximum, where adding offset and size would overflow. Two
  // draws in six fall to the default, which stays within the limit.
  auto size = [&](int32_t limit) {
    switch (any(0, 5)) {
      case 0: return any(std::numeric_limits<int32_t>::min(), -1);
      case 1: return any(0, 3);
      case 2: return any(limit - 3, limit + 3);
      case 3: return any(std::numeric_limits<int32_t>::max() - 3, std::numeric_limits<int32_t>::max());
      default: return any(0, limit);
    }
  };

  for (int op = 0; op < 4000; ++op) {
    SCOPED_TRACE(::testing::Message() << "operation " << op);
    switch (any(0, 9)) {
      case 0: {
        // The ranges go past the known settings on purpose, with modes -1 and 4 among them, and
        // Open must still succeed. About one call in five passes null instead.
        const ConnectOptionValues values{static_cast<int16_t>(any(-2, 2)), any(-1, 4)};
        ASSERT_EQ(camera.Open(0, any(0, 4) == 0 ? nullptr : &values), ResultOk);
        break;
      }
      case 1: camera.Close(); break;
      case 2: {
        // This can run on a closed camera, and with binning from -1 to 3; still, the only refusal
        // accepted is the one for a bad subframe.
        const int32_t result = camera.StartExposure(
            static_cast<uint32_t>(any(0, 300)), size(768), size(512), size(768), size(512),
            any(-1, 3), any(-1, 3), static_cast<int16_t>(any(0, 2)), 0, 0);
        ASSERT_TRUE(result == ResultOk || result == ErrBadSubframe) << result;
        break;
      }
      case 3: camera.AbortExposure(); break;
      case 4: camera.GuideMove(any(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()),
                               any(-1000, 1000)); break;
      case 5: fake_clock::Advance(any(0, 3000)); break;
      case 6: {
        int32_t status = 0;
        int16_t shutter = -1;
        camera.GetStatus(&status, &shutter);
        ASSERT_TRUE(status == StatusExposing || status == StatusReading || status == StatusIdle);
        ASSERT_TRUE(shutter == 0 || shutter == 1);
        break;
      }
      // Three of the ten draws land here, so readouts are often advanced partway and then
      // interrupted by the other operations.
      default: {
        int16_t done = -1;
        int32_t percent = -1;
        const int32_t result = camera.ReadImage(&done, &percent);
        ASSERT_EQ(result, camera.GetImageBuffer() != nullptr ? ResultOk : ErrNotOpen);
        ASSERT_TRUE(done == 0 || done == 1);
        if (result == ResultOk) {
          ASSERT_TRUE(percent >= 0 && percent <= 100) << percent;
        }
        break;
      }
    }
    // Checked after every operation, so a rejected exposure must also leave a valid subframe
    // behind. Zero sizes are allowed, as Open leaves them. The sums are made in 64 bits so that
    // the check itself cannot overflow on a bad value.
    int32_t x = -1, y = -1, w = -1, h = -1;
    camera.GetSubframe(&x, &y, &w, &h);
    ASSERT_TRUE(x >= 0 && y >= 0 && w >= 0 && h >= 0 && int64_t{x} + w <= 768 && int64_t{y} + h <= 512)
        << x << "," << y << " " << w << "x" << h;
    // Runs at operations 0, 50, 100 and so on, from whatever state the calls have left. A limit of
    // 22 is enough: with chunks of a twentieth rounded down, a 21-pixel frame needs 21 calls, and
    // empty or closed cameras are done at once.
    if (op % 50 == 0) {
      const testing::ReadoutTrace trace = testing::ReadUntilDone(camera, 22);
      ASSERT_TRUE(trace.done) << "a read loop did not end";
    }
  }
}

}  // namespace
}  // namespace ccdsim
