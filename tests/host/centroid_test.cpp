// Star finding and sub-pixel centroids on synthetic frames with known centres,
// and on the simulator's own stars.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/session/capture.h"
#include "host/guiding/centroid.h"
#include "plugin/simulator_plugin.h"
#include "tests/host/fake_host_clock.h"
#include "tests/support/fake_clock.h"

namespace ccdhost_test {
namespace {

constexpr int32_t kSize = 80;
constexpr double kSigma = 3.0;  // px, like the simulated stars

struct StarSpec {
  double x, y, amplitude;
};

// Background plus Gaussian stars, values truncated to integers as a camera
// delivers them, plus uniform noise of the given span when non-zero.
std::vector<uint16_t> Render(const std::vector<StarSpec>& stars, double background, int noiseSpan, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> pixels(kSize * kSize);
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      double v = background;
      for (const StarSpec& s : stars) {
        v += s.amplitude * std::exp(-((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / (2 * kSigma * kSigma));
      }
      if (noiseSpan > 0) v += static_cast<double>(random() % static_cast<unsigned>(noiseSpan));
      pixels[static_cast<size_t>(y * kSize + x)] = static_cast<uint16_t>(v);
    }
  }
  return pixels;
}

struct CentroidCase {
  double x, y, amplitude;
  int noiseSpan;
  double tolerance;  // px on each axis
};

TEST(Centroid, RecoversKnownSubPixelCentres) {
  const CentroidCase cases[] = {
      {40.0, 40.0, 500, 0, 0.02},    {40.5, 40.5, 500, 0, 0.02},    {40.25, 39.8, 2000, 0, 0.02},
      {41.37, 38.91, 2000, 0, 0.02}, {39.62, 40.13, 300, 0, 0.02},  {40.25, 39.8, 2000, 32, 0.05},
      {41.37, 38.91, 500, 32, 0.1},  {38.71, 41.46, 250, 32, 0.15}, {12.3, 13.6, 1000, 32, 0.1},
  };
  unsigned seed = 1;
  for (const CentroidCase& c : cases) {
    SCOPED_TRACE("centre (" + std::to_string(c.x) + ", " + std::to_string(c.y) + "), amplitude " +
                 std::to_string(c.amplitude) + ", noise " + std::to_string(c.noiseSpan));
    const std::vector<uint16_t> pixels = Render({{c.x, c.y, c.amplitude}}, 100, c.noiseSpan, seed++);
    const ccdhost::ImageView view{pixels.data(), kSize, kSize};
    // Start from a guess a few pixels off, as a tracker does between frames.
    const auto star = ccdhost::MeasureCentroid(view, c.x + 2.6, c.y - 1.8, 12);
    ASSERT_TRUE(star.has_value());
    EXPECT_NEAR(star->x, c.x, c.tolerance);
    EXPECT_NEAR(star->y, c.y, c.tolerance);
    EXPECT_NEAR(star->background, 100 + c.noiseSpan / 2.0, 1.0 + c.noiseSpan / 4.0);
  }
}

TEST(Centroid, FlatFrameHasNoStar) {
  for (int noise : {0, 32}) {
    SCOPED_TRACE(noise);
    const std::vector<uint16_t> pixels = Render({}, 100, noise, 7);
    const ccdhost::ImageView view{pixels.data(), kSize, kSize};
    if (noise == 0) {
      EXPECT_FALSE(ccdhost::FindBrightestStar(view).has_value());
    }
    EXPECT_FALSE(ccdhost::MeasureCentroid(view, 40, 40, 12).has_value());
  }
}

TEST(Centroid, FindsTheBrightestStarOrTheOneNearTheLastPosition) {
  const std::vector<uint16_t> pixels =
      Render({{15.2, 20.7, 300}, {60.4, 18.1, 1500}, {30.6, 62.3, 700}}, 50, 16, 3);
  const ccdhost::ImageView view{pixels.data(), kSize, kSize};
  const auto brightest = ccdhost::FindBrightestStar(view);
  ASSERT_TRUE(brightest.has_value());
  EXPECT_EQ(brightest->x, 60);
  EXPECT_EQ(brightest->y, 18);
  // Near the faint star, the brighter ones beyond the search radius are ignored.
  const auto near = ccdhost::FindStarNear(view, 18.0, 23.0, 10);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->x, 15);
  EXPECT_EQ(near->y, 21);
}

TEST(Centroid, MeasuresTheSimulatorsStarAndASubPixelGuideMove) {
  ccdsim::fake_clock::Set(1000);
  ccdsim::CSimulatorPlugIn camera;
  const ConnectOptionValues noiseOnly{1, 0};
  ASSERT_EQ(camera.Open(0, &noiseOnly), ResultOk);
  FakeHostClock clock;
  ccdhost::CaptureObserver quiet;
  const ccdhost::ExposureRequest request{10, 400, 300, 200, 160, 1, true};
  const auto measure = [&] {
    const ccdhost::CapturedFrame frame = ccdhost::CaptureFrame(camera, request, clock, quiet);
    const ccdhost::ImageView view{frame.pixels.data(), frame.width, frame.height};
    const auto peak = ccdhost::FindBrightestStar(view);
    EXPECT_TRUE(peak.has_value());
    const auto star = ccdhost::MeasureCentroid(view, peak->x, peak->y, 12);
    EXPECT_TRUE(star.has_value());
    return std::make_pair(star->x + request.x, star->y + request.y);
  };
  // The brightest simulated star sits at sensor (512, 384) with no guide errors.
  const auto [x0, y0] = measure();
  EXPECT_NEAR(x0, 512.0, 0.05);
  EXPECT_NEAR(y0, 384.0, 0.05);
  ASSERT_EQ(camera.GuideMove(25, 30), ResultOk);  // documented as +0.5 px in x, +0.3 px in y
  const auto [x1, y1] = measure();
  EXPECT_NEAR(x1 - x0, 0.5, 0.05);
  EXPECT_NEAR(y1 - y0, 0.3, 0.05);
}

}  // namespace
}  // namespace ccdhost_test
