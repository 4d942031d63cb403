// The chunked readout over plain camera state: percentages, the noise floor
// against an independent generator, and readouts that always end without
// touching memory outside the subframe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "camera/exposure.h"
#include "imaging/readout.h"
#include "tests/support/camera_checks.h"
#include "tests/support/reference_model.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

namespace ref = reference;
using testing::Fields;

constexpr uint16_t kUntouched = 0xBEEF;

// A camera whose frame buffer belongs to the test and starts as a pattern.
class Readout : public ::testing::Test {
 protected:
  Readout() : buffer(kFramePixels, kUntouched) { camera.frameBuffer = buffer.data(); }

  void Expose(int32_t x, int32_t y, int32_t w, int32_t h, int16_t light) {
    ASSERT_EQ(StartExposure(camera, {0, x, y, w, h, 1, 1, light}, 0), ResultOk);
  }
  ReadoutReport Step() { return ReadImageStep(camera, tuner, 0, rng); }
  // Pixels from `from` on that still hold the pattern.
  bool RestUntouched(size_t from) const {
    for (size_t i = from; i < buffer.size(); ++i) {
      if (buffer[i] != kUntouched) return false;
    }
    return true;
  }
  std::vector<uint16_t> buffer;
  CameraState camera;
  NoiseTuner tuner;
  uint32_t rng = 1;
};

struct PercentCase {
  int32_t width, height;
  std::vector<int32_t> partial;  // what the calls before the completing one report
};

std::vector<int32_t> FullFramePercents() {
  // chunk 19660 of 393216, a little under 5 %: 4, 9, ... 94.
  std::vector<int32_t> p;
  for (int32_t k = 1; k <= 19; ++k) p.push_back(5 * k - 1);
  return p;
}

std::vector<int32_t> Multiples(int32_t step, int32_t last) {
  std::vector<int32_t> p;
  for (int32_t v = step; v <= last; v += step) p.push_back(v);
  return p;
}

class ReadoutPercentages : public Readout, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(ReadoutPercentages, FollowTheChunksAndCompleteAbove95) {
  const PercentCase& c = GetParam();
  const int32_t total = c.width * c.height;
  camera.noiseOn = 1;
  Expose(0, 0, c.width, c.height, 0);
  for (size_t k = 0; k < c.partial.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "call " << k + 1);
    const ReadoutReport r = Step();
    EXPECT_EQ(r.result, ResultOk);
    EXPECT_EQ(r.done, 0);
    EXPECT_EQ(r.percent, c.partial[k]);
    EXPECT_EQ(camera.pixelsRead, static_cast<int32_t>(k + 1) * (total / 20));
  }
  const ReadoutReport last = Step();
  EXPECT_EQ(last.done, 1);
  EXPECT_EQ(last.percent, 100);
  EXPECT_EQ(camera.pixelsRead, total);

  ref::Lcg lcg;
  const ref::Image want = ref::NoiseImage(0, 0, c.width, c.height, true, lcg);
  EXPECT_TRUE(testing::FrameMatches(buffer.data(), want));
  EXPECT_EQ(rng, lcg.state());
  EXPECT_TRUE(RestUntouched(static_cast<size_t>(total)));
}

INSTANTIATE_TEST_SUITE_P(
    Subframes, ReadoutPercentages,
    ::testing::Values(
        PercentCase{100, 100, Multiples(5, 95)},
        PercentCase{7, 3, {4, 9, 14, 19, 23, 28, 33, 38, 42, 47, 52, 57, 61, 66, 71, 76, 80, 85, 90, 95}},
        PercentCase{768, 512, FullFramePercents()},
        PercentCase{20, 1, Multiples(5, 95)}));

TEST_F(Readout, NoiseOffFillsZerosWithoutDrawing) {
  Expose(5, 6, 123, 45, 0);
  const ReadoutReport r = [&] {
    ReadoutReport last{};
    for (int i = 0; i < 20; ++i) last = Step();
    return last;
  }();
  EXPECT_EQ(r.done, 1);
  for (size_t i = 0; i < 123 * 45; ++i) ASSERT_EQ(buffer[i], 0) << "pixel " << i;
  EXPECT_TRUE(RestUntouched(123 * 45));
  EXPECT_EQ(rng, 1u);
}

TEST_F(Readout, NoiseValueOtherThanOneCountsAsOn) {
  camera.noiseOn = -7;
  Expose(0, 0, 10, 10, 0);
  for (int i = 0; i < 20; ++i) Step();
  ref::Lcg lcg;
  EXPECT_TRUE(testing::FrameMatches(buffer.data(), ref::NoiseImage(0, 0, 10, 10, true, lcg)));
}

// Subframes of 1 to 19 pixels have a chunk of 0 by the plain rule; they must
// still finish, drawing one value per pixel and writing nothing beyond.
TEST_F(Readout, TinySubframesFinishInBoundedCalls) {
  for (int32_t total = 1; total <= 19; ++total) {
    for (const auto& [w, h] : {std::pair{total, 1}, std::pair{1, total}}) {
      SCOPED_TRACE(::testing::Message() << w << " x " << h);
      std::fill(buffer.begin(), buffer.end(), kUntouched);
      rng = 1;
      camera.noiseOn = 1;
      Expose(0, 0, w, h, 0);
      int calls = 0;
      int32_t lastPercent = 0;
      ReadoutReport r{};
      while (calls < 21) {
        r = Step();
        ++calls;
        EXPECT_GE(r.percent, lastPercent);
        EXPECT_LE(r.percent, 100);
        lastPercent = r.percent;
        if (r.done == 1) break;
      }
      ASSERT_EQ(r.done, 1) << "not done after " << calls << " calls";
      EXPECT_EQ(r.percent, 100);
      ref::Lcg lcg;
      EXPECT_TRUE(testing::FrameMatches(buffer.data(), ref::NoiseImage(0, 0, w, h, true, lcg)));
      EXPECT_EQ(rng, lcg.state());
      EXPECT_TRUE(RestUntouched(static_cast<size_t>(total)));
    }
  }
}

// Nothing to read: done at once, no draw, no stamp, no drift.
TEST_F(Readout, EmptySubframeIsDoneAtOnceWithoutStamping) {
  for (const auto& [w, h] : {std::pair{0, 0}, std::pair{0, 512}, std::pair{768, 0}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    camera.noiseOn = 1;
    camera.guideErrorMode = GuideErrorsBoth;
    Expose(0, 0, w, h, 1);
    const CameraState before = camera;
    for (int call = 0; call < 3; ++call) {
      const ReadoutReport r = Step();
      EXPECT_EQ(r.result, ResultOk);
      EXPECT_EQ(r.done, 1);
      EXPECT_EQ(r.percent, 100);
    }
    EXPECT_EQ(Fields(camera), Fields(before));
    EXPECT_EQ(rng, 1u);
    EXPECT_TRUE(RestUntouched(0));
  }
}

// Open zeroes the subframe but keeps pixelsRead: the next readout must not
// trust the count.
TEST_F(Readout, ReadoutAfterOpenIsDoneAtOnceAndTouchesNothing) {
  camera.noiseOn = 1;
  camera.guideErrorMode = GuideErrorsRandom;
  Expose(0, 0, 768, 512, 1);
  for (int i = 0; i < 7; ++i) Step();
  ASSERT_GT(camera.pixelsRead, 0);
  // What Open does to the exposure fields, on the test's own buffer.
  camera.subframeX = camera.subframeY = camera.subframeWidth = camera.subframeHeight = 0;
  camera.exposing = camera.readingOut = camera.shutterOpen = 0;
  std::fill(buffer.begin(), buffer.end(), kUntouched);
  const uint32_t rngBefore = rng;
  const CameraState before = camera;

  const ReadoutReport r = Step();
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.percent, 100);
  EXPECT_EQ(Fields(camera), Fields(before));
  EXPECT_EQ(rng, rngBefore);
  EXPECT_TRUE(RestUntouched(0));

  // The next exposure reads out normally from its first pixel.
  Expose(0, 0, 7, 3, 0);
  for (int i = 0; i < 21; ++i) Step();
  ref::Lcg lcg(rngBefore);
  EXPECT_TRUE(testing::FrameMatches(buffer.data(), ref::NoiseImage(0, 0, 7, 3, true, lcg)));
}

TEST_F(Readout, ClosedCameraReportsNotOpenAndDoneAndChangesNothing) {
  camera.frameBuffer = nullptr;
  camera.noiseOn = 1;
  camera.guideErrorMode = GuideErrorsBoth;
  Expose(0, 0, 768, 512, 1);
  const CameraState before = camera;
  const ReadoutReport r = Step();
  EXPECT_EQ(r.result, ErrNotOpen);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(Fields(camera), Fields(before));
  EXPECT_EQ(rng, 1u);
  EXPECT_TRUE(RestUntouched(0));
}

TEST_F(Readout, DarkFrameReadAgainAfterDoneChangesNothing) {
  camera.noiseOn = 1;
  Expose(0, 0, 64, 32, 0);
  for (int i = 0; i < 20; ++i) Step();
  ASSERT_EQ(camera.pixelsRead, 64 * 32);
  const std::vector<uint16_t> frame = buffer;
  const uint32_t rngAfter = rng;
  for (int i = 0; i < 5; ++i) {
    const ReadoutReport r = Step();
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.percent, 100);
  }
  EXPECT_EQ(buffer, frame);
  EXPECT_EQ(rng, rngAfter);
}

}  // namespace
}  // namespace ccdsim
