// Stars and guide errors called directly: the profile's exact values, windows
// cut by the subframe, stars far away, the sinusoid and the random walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "camera/camera_state.h"
#include "imaging/star_field.h"
#include "tests/support/camera_checks.h"
#include "tests/support/reference_model.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

namespace ref = reference;

constexpr uint16_t kGuard = 0xA5A5;
constexpr size_t kGuardPixels = 4096;

// A subframe inside a larger block whose margins must never change.
class GuardedFrame {
 public:
  GuardedFrame(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t fill = 0)
      : block_(static_cast<size_t>(w) * static_cast<size_t>(h) + 2 * kGuardPixels, kGuard), x_(x), y_(y), w_(w), h_(h) {
    std::fill(Pixels(), Pixels() + static_cast<size_t>(w) * static_cast<size_t>(h), fill);
  }
  uint16_t* Pixels() { return block_.data() + kGuardPixels; }
  FrameView View() { return {Pixels(), w_, h_, x_, y_}; }
  ref::Image Copy() {
    return {x_, y_, w_, h_, std::vector<uint16_t>(Pixels(), Pixels() + static_cast<size_t>(w_) * static_cast<size_t>(h_))};
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardPixels; ++i) {
      if (block_[i] != kGuard || block_[block_.size() - 1 - i] != kGuard) return false;
    }
    return true;
  }

 private:
  std::vector<uint16_t> block_;
  int32_t x_, y_, w_, h_;
};

TEST(StarConstants, AreTheDocumentedDoubles) {
  EXPECT_EQ(kRandomStepScale, 3.051850947599719e-05);
  EXPECT_EQ(kProfileInvTwoSigmaSq, 0.05555555555555555);
  EXPECT_EQ(kSinusoidRatePerSecond, 0.02617993950843811);
}

// A star on a pixel centre, amplitude 512: values at squared distances
// 0, 1, 2, 4, 8, 9 and 18, in every direction.
TEST(StampStar, ProfileAtSquaredDistances) {
  struct Offset {
    int32_t dx, dy;
    uint16_t value;
  };
  const Offset offsets[] = {{0, 0, 512}, {1, 0, 484}, {1, 1, 458}, {2, 0, 409},
                            {2, 2, 328}, {3, 0, 310}, {3, 3, 188}};
  GuardedFrame frame(100, 200, 61, 61);
  StampStar(frame.View(), 130.0, 230.0, 512.0);
  uint16_t* p = frame.Pixels();
  for (const Offset& o : offsets) {
    for (const auto& [sx, sy] : {std::pair{1, 1}, std::pair{-1, 1}, std::pair{1, -1}, std::pair{-1, -1}}) {
      const int32_t c = 30 + sx * o.dx, r = 30 + sy * o.dy;
      EXPECT_EQ(p[r * 61 + c], o.value) << "d = (" << sx * o.dx << ", " << sy * o.dy << ")";
      EXPECT_EQ(p[c * 61 + r], o.value) << "transposed";
    }
  }
  EXPECT_TRUE(frame.GuardsIntact());
}

// Windows placed anywhere against a subframe: inside, cut on each side, cut
// at the corners, just reaching, just missing. The result must equal the
// reference pixel for pixel and the margins must stay as they were.
TEST(StampStar, WindowCutBySubframeAddsOnlyInsidePixels) {
  const double positions[] = {-31.0, -30.0, -29.5, -12.3, -0.5, 0.0, 3.7, 20.25,
                              39.0,  45.9,  59.0,  69.99, 70.0, 88.0, 89.5, 90.0};
  for (const double x : positions) {
    for (const double y : positions) {
      SCOPED_TRACE(::testing::Message() << "star at (" << x << ", " << y << ") of a 60 x 60 subframe");
      // The subframe starts at (1000, 2000) on a sensor wider than this one:
      // the star model has no notion of the sensor's size.
      for (const ref::StarSpec& star : ref::kField) {
        GuardedFrame frame(1000, 2000, 60, 60, 7);
        ref::Image want = frame.Copy();
        StampStar(frame.View(), 1000.0 + x, 2000.0 + y, star.amplitude);
        ref::AddStar(want, 1000.0 + x, 2000.0 + y, star.amplitude);
        ASSERT_TRUE(testing::FrameMatches(frame.Pixels(), want)) << "amplitude " << star.amplitude;
        ASSERT_TRUE(frame.GuardsIntact());
      }
    }
  }
}

// Centres off the pixel grid, where every pixel's value depends on the exact
// sub-pixel distances, for each of the field's amplitudes.
TEST(StampStar, OffGridCentresMatchTheReferenceExactly) {
  std::mt19937_64 pick(7);  // positions only; the expected values come from the reference
  std::uniform_real_distribution<double> within(-40.0, 100.0);
  for (int i = 0; i < 3000; ++i) {
    const double x = within(pick), y = within(pick);
    const double amplitude = ref::kField[i % 5].amplitude;
    GuardedFrame frame(3, 5, 61, 47);
    ref::Image want = frame.Copy();
    StampStar(frame.View(), x, y, amplitude);
    ref::AddStar(want, x, y, amplitude);
    ASSERT_TRUE(testing::FrameMatches(frame.Pixels(), want))
        << "star at (" << x << ", " << y << "), amplitude " << amplitude;
    ASSERT_TRUE(frame.GuardsIntact());
  }
}

TEST(StampStar, SumsWrapModulo65536) {
  GuardedFrame frame(0, 0, 5, 5, 65000);
  StampStar(frame.View(), 2.0, 2.0, 2048.0);
  EXPECT_EQ(frame.Pixels()[2 * 5 + 2], (65000 + 2048) % 65536);
  for (int i = 0; i < 32; ++i) StampStar(frame.View(), 2.0, 2.0, 2048.0);
  EXPECT_EQ(frame.Pixels()[2 * 5 + 2], (65000 + 33 * 2048) % 65536);
}

// Positions a host can reach with GuideMove, and some it cannot: none may be
// converted unguarded or written anywhere.
TEST(StampStar, StarsFarAwayAreSkipped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double far[] = {2147483647.0,  2147483648.0,  2147483648.5, -2147483648.0, -2147483649.0,
                        4294967296.0,  9.3e18,        -9.3e18,      1e300,         -1e300,
                        inf,           -inf,          std::nan(""), 1e6,           -1e6};
  for (const double x : far) {
    for (const double y : {384.0, x}) {
      SCOPED_TRACE(::testing::Message() << "(" << x << ", " << y << ")");
      GuardedFrame frame(0, 0, 768, 512, 3);
      StampStar(frame.View(), x, y, 2048.0);
      StampStar(frame.View(), y, x, 2048.0);
      const ref::Image unchanged{0, 0, 768, 512, std::vector<uint16_t>(768 * 512, 3)};
      EXPECT_TRUE(testing::FrameMatches(frame.Pixels(), unchanged));
      EXPECT_TRUE(frame.GuardsIntact());
    }
  }
}

TEST(GuideMove, A100By100CorrectionShiftsTwoByOnePixel) {
  double x = 0.0, y = 0.0;
  ApplyGuideMove(x, y, 100, 100);
  EXPECT_EQ(x, 2.0);
  EXPECT_EQ(y, 1.0);
  ApplyGuideMove(x, y, -37, 55);
  ref::Guide guide;
  guide.Move(100, 100);
  guide.Move(-37, 55);
  EXPECT_EQ(x, guide.driftX);
  EXPECT_EQ(y, guide.driftY);
}

// A million corrections of INT32_MAX (or INT32_MIN) drive the field about
// 4e13 pixels away: the drift stays finite and the field leaves the frame alone.
TEST(GuideMove, MillionMaximalCorrectionsLeaveTheFrameUntouched) {
  for (const int32_t amount : {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(amount);
    double x = 0.0, y = 0.0;
    for (int i = 0; i < 1000000; ++i) ApplyGuideMove(x, y, amount, amount);
    EXPECT_TRUE(std::isfinite(x) && std::isfinite(y));
    EXPECT_GT(std::fabs(x), 4e13);
    GuardedFrame frame(0, 0, 768, 512, 9);
    StampStarField(frame.View(), 0.0, x, y);
    StampStarField(frame.View(), 3.0, x, 0.0);  // x far, y on the field's rows
    StampStarField(frame.View(), 0.0, 0.0, y);
    const ref::Image unchanged{0, 0, 768, 512, std::vector<uint16_t>(768 * 512, 9)};
    EXPECT_TRUE(testing::FrameMatches(frame.Pixels(), unchanged));
    EXPECT_TRUE(frame.GuardsIntact());
  }
}

TEST(Sinusoid, QuarterPeriodsGiveThePeakOffsets) {
  struct Case {
    int64_t ms;
    double offset;
    double tolerance;  // the single-precision rate is not exactly 2 pi / 240
  };
  const Case cases[] = {{0, 0.0, 0.0},          {60000, 3.0, 1e-9},  {120000, 0.0, 1e-6},
                        {180000, -3.0, 1e-9},    {240000, 0.0, 0.0},  {480000 + 60000, 3.0, 1e-9},
                        {testing::kThirtyDaysMs, 0.0, 0.0},  // 30 days is 10800 whole periods
                        {testing::kThirtyDaysMs + 60000, 3.0, 1e-9},
                        {testing::kThirtyDaysMs + 180000, -3.0, 1e-9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_NEAR(SinusoidOffset(c.ms), c.offset, c.tolerance);
  }
}

TEST(Sinusoid, MatchesTheDocumentedFormulaExactly) {
  for (const int64_t ms : {int64_t{1}, int64_t{12345}, int64_t{59999}, int64_t{239999},
                           int64_t{1} << 31, testing::kThirtyDaysMs + 98765}) {
    SCOPED_TRACE(ms);
    ref::Guide sine{GuideErrorsSinusoidal};
    ref::Lcg lcg;
    EXPECT_EQ(SinusoidOffset(ms), sine.Advance(ms, lcg));
  }
}

// Every mode draws two values per light frame; only 1 and 3 walk, only 2 and
// 3 sway, and any other value counts as off.
TEST(GuideErrors, EachModeDrawsTwiceAndMovesOnlyItsAxes) {
  const int64_t ms = 60000 + 7;  // near the sinusoid's peak
  for (const int32_t mode : {0, 1, 2, 3, 4, -1, 42}) {
    SCOPED_TRACE(mode);
    uint32_t rng = 1;
    double driftX = 0.5, driftY = -0.25;
    ref::Guide guide{mode, 0.5, -0.25};
    ref::Lcg lcg;
    for (int frame = 0; frame < 5; ++frame) {
      const double offset = AdvanceGuideErrors(mode, ms * frame, rng, driftX, driftY);
      EXPECT_EQ(offset, guide.Advance(ms * frame, lcg));
      EXPECT_EQ(rng, lcg.state());
      EXPECT_EQ(driftX, guide.driftX);
      EXPECT_EQ(driftY, guide.driftY);
    }
    const bool walks = mode == 1 || mode == 3;
    EXPECT_EQ(driftX != 0.5, walks);
  }
}

TEST(GuideErrors, RandomStepsStayWithinTheOffsetRange) {
  uint32_t rng = 1;
  double driftX = 0.0, driftY = 0.0;
  double sumX = 0.0;
  const double low = -8191.0 / 32767.0, high = (32767.0 - 8191.0) / 32767.0;
  const int frames = 20000;
  for (int i = 0; i < frames; ++i) {
    const double x0 = driftX, y0 = driftY;
    AdvanceGuideErrors(GuideErrorsRandom, 0, rng, driftX, driftY);
    ASSERT_GE(driftX - x0, low - 1e-9);
    ASSERT_LE(driftX - x0, high + 1e-9);
    ASSERT_GE(driftY - y0, low - 1e-9);
    ASSERT_LE(driftY - y0, high + 1e-9);
    sumX += driftX - x0;
  }
  // The offset is 8191, not the midpoint: an uncorrected field drifts by ~0.25 px a frame.
  EXPECT_NEAR(sumX / frames, 0.25, 0.01);
}

}  // namespace
}  // namespace ccdsim
