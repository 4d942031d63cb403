// Stars over the cut windows against the full 60 x 60 windows, and the
// pixels beyond the cut left exactly as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "imaging/noise_paths.h"
#include "imaging/star_field.h"
#include "tests/fastpath/reference_readout.h"

namespace ccdsim {
namespace {

// A subframe filled with varied values, so that an add of 0 and an add of
// anything else can be told apart everywhere.
struct Subframe {
  Subframe(int32_t w, int32_t h, int32_t x, int32_t y)
      : pixels(static_cast<size_t>(w) * static_cast<size_t>(h)), view{nullptr, w, h, x, y} {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 40503u >> 3);
    view.pixels = pixels.data();
  }
  std::vector<uint16_t> pixels;
  FrameView view;
};

// Every way of adding a star's rows this CPU has; the AVX-512 one is left out,
// and said so once, where the CPU lacks it.
std::vector<StarRows> RowKinds() {
  if (StarRowsFor(NoisePath::Avx512) == StarRows::Avx512) return {StarRows::Baseline, StarRows::Avx512};
  static const bool said = [] {
    std::printf("this CPU cannot add star rows in AVX-512: the baseline rows alone are checked\n");
    return true;
  }();
  (void)said;
  return {StarRows::Baseline};
}

struct StarCase {
  double x, y, amplitude;
};

void ExpectSameAsReference(const StarCase& star, int32_t w, int32_t h, int32_t originX,
                           int32_t originY) {
  SCOPED_TRACE(testing::Message() << "star (" << star.x << ", " << star.y << ") amplitude "
                                  << star.amplitude << " subframe " << w << "x" << h << "+"
                                  << originX << "+" << originY);
  Subframe slow(w, h, originX, originY);
  const std::vector<uint16_t> before = slow.pixels;
  reference::StampStar(slow.view, star.x, star.y, star.amplitude);
  for (StarRows rows : RowKinds()) {
    SCOPED_TRACE(testing::Message() << "rows " << static_cast<int>(rows));
    Subframe fast(w, h, originX, originY);
    StampStar(fast.view, star.x, star.y, star.amplitude, rows);
    ASSERT_EQ(fast.pixels, slow.pixels);
  }

  // Beyond the cut the reference adds 0 and the fast path writes nothing.
  const double cutSq = StarCutRadiusSq(star.amplitude);
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const double dx = c - (star.x - originX), dy = r - (star.y - originY);
      if (dx * dx + dy * dy <= cutSq) continue;
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(c);
      ASSERT_EQ(slow.pixels[i], before[i]) << "reference adds beyond the cut at " << c << "," << r;
    }
  }
}

TEST(StarCut, FieldStarsAtGridAndSubPixelPositionsMatchTheFullWindow) {
  const double amplitudes[] = {32, 64, 512, 1024, 2048};
  const double fractions[] = {0.0, 0.25, 0.5, 0.999999, -0.5, -0.000001};
  for (double a : amplitudes) {
    for (double fx : fractions) {
      for (double fy : fractions) ExpectSameAsReference({100 + fx, 80 + fy, a}, 200, 160, 0, 0);
    }
  }
}

TEST(StarCut, WindowsCutBySubframeEdgesMatch) {
  // Centres near, on and beyond each edge, inside and outside the 30-pixel
  // reach of the window, with negative subframe coordinates in between.
  const double positions[] = {-31.0, -29.7, -12.2, -0.5, 0.0, 3.3, 36.6, 40.0, 52.1, 69.9, 71.0};
  for (double x : positions) {
    for (double y : positions) ExpectSameAsReference({x + 20, y + 10, 2048}, 41, 33, 20, 10);
  }
}

TEST(StarCut, UnusualAmplitudesMatch) {
  // Below 1 adds nothing; negative stars subtract; large ones wrap mod 65536.
  const double amplitudes[] = {0.0, 0.5, 0.999999, 1.0, 1.000001, 1.5, 2.0, 3.0, -1.0, -2048.0,
                               70000.0, 1e6, 0x1p30, -0x1p30};
  for (double a : amplitudes) ExpectSameAsReference({30.4, 27.8, a}, 64, 56, 0, 0);
}

TEST(StarCut, ValuesWithinRoundingOfAnIntegerMatch) {
  // Amplitudes for which a pixel a few rows and columns from a centre on the
  // grid comes out within an ulp or two of an integer (at 3,2: 523 - 1e-13),
  // where the product of row and column factors truncates one lower.
  const double amplitudes[] = {0x1.0d36f8be3b1c7p+10, 0x1.6750693a53a27p+8, 0x1.dc6be6325144fp+12,
                               0x1.a05496d6f4c3dp+11, 0x1.5da39584230d6p+11};
  for (double a : amplitudes) ExpectSameAsReference({30, 27, a}, 64, 56, 0, 0);
}

TEST(StarCut, RandomPositionsAndAmplitudesMatch) {
  // Many sub-pixel centres meet values close to an integer, where the fast
  // estimate must defer to the direct formula.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> pos(-20.0, 100.0), amp(1.0, 4096.0);
  for (int i = 0; i < 400; ++i) ExpectSameAsReference({pos(gen), pos(gen), amp(gen)}, 80, 70, 0, 0);
}

TEST(StarCut, NonFiniteOrFarPositionsAndAmplitudesLeaveTheFrameAlone) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const StarCase cases[] = {
      {inf, 10, 2048}, {-inf, 10, 2048}, {10, inf, 2048}, {nan, 10, 2048}, {10, nan, 2048},
      {1e300, 10, 2048}, {10, -1e300, 2048}, {10, 10, nan}, {10, 10, inf}, {10, 10, -inf},
      {10, 10, 0x1p31}, {10, 10, 1e300},
  };
  for (const StarCase& star : cases) {
    SCOPED_TRACE(testing::Message() << star.x << ", " << star.y << ", " << star.amplitude);
    for (StarRows rows : RowKinds()) {
      Subframe frame(40, 30, 0, 0);
      const std::vector<uint16_t> before = frame.pixels;
      StampStar(frame.view, star.x, star.y, star.amplitude, rows);
      EXPECT_EQ(frame.pixels, before);
    }
  }
}

TEST(StarCut, BoundIsTightForTheBrightestStar) {
  // Its last non-zero values lie about 11.7 px out: the cut keeps within a
  // pixel of that, where the full window reaches 30.
  EXPECT_GT(StarCutRadiusSq(2048), 11.7 * 11.7);
  EXPECT_LT(StarCutRadiusSq(2048), 12.0 * 12.0);
  EXPECT_EQ(StarCutRadiusSq(-2048), StarCutRadiusSq(2048));
  EXPECT_LT(StarCutRadiusSq(0.999), 0.0);
  EXPECT_LT(StarCutRadiusSq(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

}  // namespace
}  // namespace ccdsim
