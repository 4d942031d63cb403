// Whole frames read out through the plug-in object, compared pixel for pixel
// with the independent reference model. Each body runs on a fresh thread, so
// its generator starts at state 1 as a host's thread would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "plugin/simulator_plugin.h"
#include "runtime/random.h"
#include "tests/support/camera_checks.h"
#include "tests/support/fake_clock.h"
#include "tests/support/reference_model.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

namespace ref = reference;
using testing::FrameMatches;
using testing::kThirtyDaysMs;
using testing::OnFreshThread;

constexpr uint16_t kUntouched = 0xBEEF;

struct Subframe {
  int32_t x, y, width, height;
  size_t Pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};
constexpr Subframe kFullFrame{0, 0, 768, 512};

// An open camera whose whole frame buffer starts as a pattern.
struct OpenCamera {
  OpenCamera(int16_t noise, int32_t mode) {
    const ConnectOptionValues values{noise, mode};
    EXPECT_EQ(camera.Open(0, &values), ResultOk);
    if (camera.GetImageBuffer() != nullptr) {
      std::fill(camera.GetImageBuffer(), camera.GetImageBuffer() + kFramePixels, kUntouched);
    }
  }

  // Exposes at `ms` and reads out without polling (the readout does not
  // depend on the status); expects a complete frame.
  void ExposeAndRead(int64_t ms, const Subframe& s, int16_t light) {
    fake_clock::Set(ms);
    ASSERT_EQ(camera.StartExposure(0, s.x, s.y, s.width, s.height, 1, 1, light, 0, 0), ResultOk);
    const testing::ReadoutTrace trace = testing::ReadUntilDone(camera, 25);
    ASSERT_TRUE(trace.done);
    EXPECT_EQ(trace.percents.back(), 100);
  }

  ::testing::AssertionResult RestUntouched(const Subframe& s) {
    const uint16_t* p = camera.GetImageBuffer();
    for (size_t i = s.Pixels(); i < static_cast<size_t>(kFramePixels); ++i) {
      if (p[i] != kUntouched) return ::testing::AssertionFailure() << "pixel " << i << " written";
    }
    return ::testing::AssertionSuccess();
  }

  const uint16_t* Frame() { return camera.GetImageBuffer(); }

  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
};

// The reference frame of one exposure: noise floor, then the field for light frames.
ref::Image Expected(ref::Lcg& lcg, ref::Guide& guide, int64_t ms, const Subframe& s, bool noise,
                    bool light) {
  ref::Image image = ref::NoiseImage(s.x, s.y, s.width, s.height, noise, lcg);
  if (light) ref::CompleteLightFrame(image, guide, ms, lcg);
  return image;
}

// ---------------------------------------------------------------------------
// Single frames
// ---------------------------------------------------------------------------

struct FrameCase {
  const char* what;
  int16_t noise;
  int32_t mode;
  Subframe subframe;
  int16_t light;
  int64_t ms;
};

std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.what; }

class SingleFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SingleFrame, EqualsTheReferenceAndLeavesTheRestOfTheBuffer) {
  const FrameCase c = GetParam();
  OnFreshThread([&] {
    OpenCamera cam(c.noise, c.mode);
    cam.ExposeAndRead(c.ms, c.subframe, c.light);
    ref::Lcg lcg;
    ref::Guide guide{c.mode};
    const ref::Image want = Expected(lcg, guide, c.ms, c.subframe, c.noise != 0, c.light != 0);
    EXPECT_TRUE(FrameMatches(cam.Frame(), want));
    EXPECT_TRUE(cam.RestUntouched(c.subframe));
    // One draw per noisy pixel and two per light frame, no more.
    EXPECT_EQ(ThreadRandomState(), lcg.state());
    EXPECT_EQ(cam.plugin.State().driftX, guide.driftX);
    EXPECT_EQ(cam.plugin.State().driftY, guide.driftY);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SingleFrame,
    ::testing::Values(
        FrameCase{"full light frame, stars at their base", 1, 0, kFullFrame, 1, 0},
        FrameCase{"guide errors off ignore the time", 1, 0, kFullFrame, 1, 60000},
        FrameCase{"unknown mode counts as off", 1, 42, kFullFrame, 1, 60000},
        FrameCase{"dark frame has no stars", 1, 3, kFullFrame, 0, 60000},
        FrameCase{"noise off shows the bare stars", 0, 0, kFullFrame, 1, 0},
        FrameCase{"noise value 7 counts as on", 7, 0, {100, 60, 301, 203}, 1, 0},
        FrameCase{"odd stride around star 1", 1, 0, {101, 77, 333, 211}, 1, 0},
        FrameCase{"subframe cuts star 3's window at its top left", 1, 0, {380, 250, 50, 40}, 1, 0},
        FrameCase{"subframe cuts star 5's window at its bottom right", 1, 0, {470, 350, 50, 40}, 1, 0},
        FrameCase{"bare star 4 cut through its centre", 0, 0, {256, 384, 40, 40}, 1, 0},
        FrameCase{"subframe excludes every star", 1, 3, {0, 0, 200, 90}, 1, 60000},
        FrameCase{"sinusoid a quarter period in", 1, 2, kFullFrame, 1, 60000},
        FrameCase{"sinusoid three quarters in", 0, 2, kFullFrame, 1, 180000},
        FrameCase{"random walk, one frame", 1, 1, kFullFrame, 1, 12345},
        FrameCase{"both, 30 days up", 1, 3, kFullFrame, 1, kThirtyDaysMs + 61234},
        FrameCase{"last row only", 1, 3, {0, 511, 768, 1}, 1, 5000}));

// ---------------------------------------------------------------------------
// Sequences of frames
// ---------------------------------------------------------------------------

class RandomWalk : public ::testing::TestWithParam<int32_t> {};

TEST_P(RandomWalk, AccumulatesOverSeveralFrames) {
  const int32_t mode = GetParam();
  OnFreshThread([&] {
    OpenCamera cam(1, mode);
    ref::Lcg lcg;
    ref::Guide guide{mode};
    for (int frame = 0; frame < 6; ++frame) {
      SCOPED_TRACE(::testing::Message() << "frame " << frame);
      const int64_t ms = 1000 + int64_t{37000} * frame;
      cam.ExposeAndRead(ms, kFullFrame, 1);
      const ref::Image want = Expected(lcg, guide, ms, kFullFrame, true, true);
      ASSERT_TRUE(FrameMatches(cam.Frame(), want));
      EXPECT_EQ(cam.plugin.State().driftX, guide.driftX);
      EXPECT_EQ(cam.plugin.State().driftY, guide.driftY);
    }
    // Five frames of about +0.25 px each: the field has left the pixel grid.
    EXPECT_GT(guide.driftX, 0.5);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomWalk, ::testing::Values(GuideErrorsRandom, GuideErrorsBoth));

TEST(GuideMoveFrames, CorrectionShiftsTheFieldOnTheNextLightFrame) {
  OnFreshThread([] {
    OpenCamera cam(0, GuideErrorsOff);
    cam.ExposeAndRead(0, kFullFrame, 1);
    const std::vector<uint16_t> before(cam.Frame(), cam.Frame() + kFramePixels);

    EXPECT_EQ(cam.camera.GuideMove(100, 100), ResultOk);
    cam.ExposeAndRead(0, kFullFrame, 1);
    // +2 columns and +1 row: each pixel shows what was up and to the left.
    const uint16_t* after = cam.Frame();
    size_t moved = 0;
    for (int32_t r = 1; r < 512; ++r) {
      for (int32_t c = 2; c < 768; ++c) {
        ASSERT_EQ(after[r * 768 + c], before[static_cast<size_t>((r - 1) * 768 + (c - 2))]) << "row " << r << " col " << c;
        moved += after[r * 768 + c] != 0 ? 1 : 0;
      }
    }
    EXPECT_GT(moved, 100u);
    EXPECT_EQ(after[257 * 768 + 386], 512);  // star 3's centre, moved by (+2, +1)
  });
}

TEST(GuideMoveFrames, CorrectionsAddToTheRandomWalk) {
  OnFreshThread([] {
    OpenCamera cam(1, GuideErrorsRandom);
    ref::Lcg lcg;
    ref::Guide guide{GuideErrorsRandom};
    const int32_t moves[][2] = {{-37, 55}, {1000, -2000}, {-12345, 6789}};
    for (const auto& move : moves) {
      SCOPED_TRACE(::testing::Message() << "GuideMove(" << move[0] << ", " << move[1] << ")");
      cam.camera.GuideMove(move[0], move[1]);
      guide.Move(move[0], move[1]);
      cam.ExposeAndRead(5000, kFullFrame, 1);
      ASSERT_TRUE(FrameMatches(cam.Frame(), Expected(lcg, guide, 5000, kFullFrame, true, true)));
    }
  });
}

// After done, each further call stamps the field again over the same pixels
// (advancing the model), so a bright centre wraps after 32 stamps.
class RepeatedReadout : public ::testing::TestWithParam<int32_t> {};

TEST_P(RepeatedReadout, StampsAgainAndWrapsAbove65535) {
  const int32_t mode = GetParam();
  OnFreshThread([&] {
    const Subframe aroundStar5{482, 354, 61, 61};  // star 5 at (30, 30)
    OpenCamera cam(1, mode);
    cam.ExposeAndRead(7000, aroundStar5, 1);
    ref::Lcg lcg;
    ref::Guide guide{mode};
    ref::Image want = Expected(lcg, guide, 7000, aroundStar5, true, true);
    ref::Lcg fromOne;
    const uint16_t noiseAtCentre = ref::NoiseImage(482, 354, 61, 61, true, fromOne).At(30, 30);
    ASSERT_TRUE(FrameMatches(cam.Frame(), want));

    for (int repeat = 1; repeat <= 40; ++repeat) {
      SCOPED_TRACE(::testing::Message() << "repeat " << repeat);
      fake_clock::Set(7000 + 100 * repeat);
      int16_t done = 0;
      int32_t percent = 0;
      EXPECT_EQ(cam.camera.ReadImage(&done, &percent), ResultOk);
      EXPECT_EQ(done, 1);
      EXPECT_EQ(percent, 100);
      ref::CompleteLightFrame(want, guide, 7000 + 100 * repeat, lcg);
      ASSERT_TRUE(FrameMatches(cam.Frame(), want));
      if (mode == GuideErrorsOff) {
        EXPECT_EQ(cam.Frame()[30 * 61 + 30], (noiseAtCentre + (repeat + 1) * 2048) % 65536);
      }
    }
    EXPECT_TRUE(cam.RestUntouched(aroundStar5));
    EXPECT_EQ(ThreadRandomState(), lcg.state());
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, RepeatedReadout, ::testing::Values(GuideErrorsOff, GuideErrorsRandom));

TEST(RepeatedReadoutDark, ChangesNothingAndDrawsNothing) {
  OnFreshThread([] {
    OpenCamera cam(1, GuideErrorsBoth);
    cam.ExposeAndRead(0, {10, 10, 300, 200}, 0);
    const std::vector<uint16_t> frame(cam.Frame(), cam.Frame() + kFramePixels);
    const uint32_t state = ThreadRandomState();
    for (int i = 0; i < 5; ++i) {
      int16_t done = 0;
      int32_t percent = 0;
      cam.camera.ReadImage(&done, &percent);
      EXPECT_EQ(done, 1);
      EXPECT_EQ(percent, 100);
    }
    EXPECT_EQ(std::vector<uint16_t>(cam.Frame(), cam.Frame() + kFramePixels), frame);
    EXPECT_EQ(ThreadRandomState(), state);
    EXPECT_EQ(cam.plugin.State().driftX, 0.0);
  });
}

// A million maximal corrections push the field ~4e13 px away: light frames
// then show the noise floor alone, still draw their two values, and write
// nothing outside the subframe.
TEST(FarAwayStars, MillionMaximalGuideMovesLeaveOnlyTheNoise) {
  for (const int32_t amount : {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(amount);
    OnFreshThread([amount] {
      OpenCamera cam(1, GuideErrorsBoth);
      for (int i = 0; i < 1000000; ++i) cam.camera.GuideMove(amount, amount);
      const Subframe s{100, 50, 300, 200};
      ref::Lcg lcg;
      for (int frame = 0; frame < 3; ++frame) {
        cam.ExposeAndRead(60000, s, 1);
        ref::Image want = ref::NoiseImage(s.x, s.y, s.width, s.height, true, lcg);
        lcg.Next();  // the walk's two draws
        lcg.Next();
        EXPECT_TRUE(FrameMatches(cam.Frame(), want));
        EXPECT_TRUE(cam.RestUntouched(s));
        EXPECT_EQ(ThreadRandomState(), lcg.state());
      }
    });
  }
}

// A host up for 30 days: the full sequence with polling, then a frame whose
// sinusoid is read from the 64-bit time base.
TEST(ThirtyDayHost, ExposesPollsAndReadsOut) {
  OnFreshThread([] {
    OpenCamera cam(0, GuideErrorsSinusoidal);
    const int64_t start = kThirtyDaysMs + 57999;  // idle, and read out, 60000 into a period
    fake_clock::Set(start);
    ASSERT_EQ(cam.camera.StartExposure(0, 0, 0, 768, 512, 1, 1, 1, 0, 0), ResultOk);
    int32_t status = 0;
    int16_t shutter = 0;
    cam.camera.GetStatus(&status, &shutter);
    EXPECT_EQ(status, StatusExposing);
    fake_clock::Set(start + 1);
    cam.camera.GetStatus(&status, &shutter);
    EXPECT_EQ(status, StatusReading);
    fake_clock::Set(start + 2000);
    cam.camera.GetStatus(&status, &shutter);
    EXPECT_EQ(status, StatusReading);
    fake_clock::Set(start + 2001);
    cam.camera.GetStatus(&status, &shutter);
    EXPECT_EQ(status, StatusIdle);

    const testing::ReadoutTrace trace = testing::ReadUntilDone(cam.camera, 25);
    ASSERT_TRUE(trace.done);
    ref::Lcg lcg;
    ref::Guide guide{GuideErrorsSinusoidal};
    const ref::Image want = Expected(lcg, guide, start + 2001, kFullFrame, false, true);
    EXPECT_TRUE(FrameMatches(cam.Frame(), want));
    // The sinusoid's peak: star 3's brightest pixel lies 3 columns right of its base.
    const uint16_t* row = cam.Frame() + 256 * 768;
    EXPECT_EQ(std::max_element(row + 354, row + 414) - row, 387);
  });
}

}  // namespace
}  // namespace ccdsim
