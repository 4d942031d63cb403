// Star detection and background-subtracted centroids.
#include "host/guiding/centroid.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ccdhost {
namespace {

// Finds a star as the pixel with the brightest 3x3 neighbourhood, then refines a start position,
// such as that peak, to a fractional centre. Both searches reduce to a Box and compare against
// that box's own median. The centroid instead takes its background and noise from the border of
// its box, and moves the box along with each new centre. No state is kept between calls, and a
// failure comes back as an empty optional.
constexpr double kDetectionSigmas = 3.0;     // threshold above the background
constexpr double kMadToSigma = 1.4826;       // Gaussian sigma from the median absolute deviation
constexpr int32_t kMaxRecentring = 8;
constexpr double kSettledPx = 0.001;

struct Box {
  int32_t x0, y0, x1, y1;  // inclusive
  bool empty() const { return x1 < x0 || y1 < y0; }
};

// A centre outside the image can leave nothing: cx = -40 with radius 32 gives x1 = -8 below x0 =
// 0, which empty() reports.
Box ClipBox(const ImageView& image, int32_t cx, int32_t cy, int32_t radius) {
  return {std::max(0, cx - radius), std::max(0, cy - radius), std::min(image.width - 1, cx + radius),
          std::min(image.height - 1, cy + radius)};
}

uint16_t At(const ImageView& image, int32_t x, int32_t y) {
  return image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)];
}

// Reorders its argument and needs at least one value, since it dereferences the middle element. An
// even count gives the upper of the two middle values: 3 for {1, 2, 3, 4}.
double Median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Median and robust sigma of the given values.
std::pair<double, double> RobustLevel(std::vector<double> values) {
  if (values.empty()) return {0.0, 0.0};
  const double median = Median(values);
  // Outliers hardly move this: 10, 10, 12, 14, 30 have median 12 and deviations 2, 2, 0, 2, 18,
  // whose median 2 gives a sigma of 2.97.
  for (double& v : values) v = std::abs(v - median);
  return {median, kMadToSigma * Median(values)};
}

std::optional<PixelPoint> BrightestIn(const ImageView& image, const Box& box, double background) {
  std::optional<PixelPoint> best;
  // Nine background pixels are the sum to beat. The comparison below is strict, so a flat area
  // yields nothing and equal peaks keep the first in row order.
  double bestSum = 9.0 * background;
  for (int32_t y = box.y0; y <= box.y1; ++y) {
    for (int32_t x = box.x0; x <= box.x1; ++x) {
      double sum = 0.0;
      for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
          // Repeating edge pixels keeps nine terms in the sum, so it stays comparable with the
          // starting level at the image's rim.
          const int32_t px = std::clamp(x + dx, 0, image.width - 1);
          const int32_t py = std::clamp(y + dy, 0, image.height - 1);
          sum += At(image, px, py);
        }
      }
      if (sum > bestSum) {
        bestSum = sum;
        best = PixelPoint{x, y};
      }
    }
  }
  return best;
}

// BrightestIn against the median of the box itself.
std::optional<PixelPoint> BrightestAboveMedian(const ImageView& image, const Box& box) {
  std::vector<double> values;
  for (int32_t y = box.y0; y <= box.y1; ++y) {
    const uint16_t* row = image.pixels + static_cast<size_t>(y) * static_cast<size_t>(image.width);
    values.insert(values.end(), row + box.x0, row + box.x1 + 1);
  }
  const double background = Median(values);
  return BrightestIn(image, box, background);
}

}  // namespace

std::optional<PixelPoint> FindBrightestStar(const ImageView& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  return BrightestAboveMedian(image, Box{0, 0, image.width - 1, image.height - 1});
}

std::optional<PixelPoint> FindStarNear(const ImageView& image, double x, double y, int32_t searchRadius) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const Box box = ClipBox(image, static_cast<int32_t>(std::lround(x)), static_cast<int32_t>(std::lround(y)), searchRadius);
  if (box.empty()) return std::nullopt;
  return BrightestAboveMedian(image, box);
}

std::optional<StarMeasurement> MeasureCentroid(const ImageView& image, double x, double y, int32_t radius) {
  std::optional<StarMeasurement> result;
  for (int32_t pass = 0; pass < kMaxRecentring; ++pass) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    const Box box = ClipBox(image, static_cast<int32_t>(std::lround(x)), static_cast<int32_t>(std::lround(y)), radius);
    // Under three pixels on a side, a box has no interior within its border. Empty boxes end here
    // too.
    if (box.x1 - box.x0 < 2 || box.y1 - box.y0 < 2) return std::nullopt;

    std::vector<double> border;
    for (int32_t px = box.x0; px <= box.x1; ++px) {
      border.push_back(At(image, px, box.y0));
      border.push_back(At(image, px, box.y1));
    }
    // The corners were taken with the rows above, so the columns skip them.
    for (int32_t py = box.y0 + 1; py < box.y1; ++py) {
      border.push_back(At(image, box.x0, py));
      border.push_back(At(image, box.x1, py));
    }
    const auto [background, sigma] = RobustLevel(std::move(border));
    const double threshold = background + kDetectionSigmas * sigma;

    double sum = 0.0, sumX = 0.0, sumY = 0.0, flux = 0.0;
    for (int32_t py = box.y0; py <= box.y1; ++py) {
      for (int32_t px = box.x0; px <= box.x1; ++px) {
        const double v = At(image, px, py);
        if (v <= threshold) continue;
        // Weights measured from the threshold keep noise around the star
        // from pulling the centre towards the box centre.
        const double w = v - threshold;
        sum += w;
        sumX += w * px;
        sumY += w * py;
        // Flux counts from the background, not the threshold: with background 100 and sigma 5, a
        // pixel of 200 weighs 85 but adds 100.
        flux += v - background;
      }
    }
    if (sum <= 0.0) return std::nullopt;
    const double nx = sumX / sum, ny = sumY / sum;
    // The box depends only on the rounded centre, so once two passes round to the same pixel the
    // centre repeats and the loop ends. Failing that, the last pass's values are returned.
    const bool settled = std::abs(nx - x) < kSettledPx && std::abs(ny - y) < kSettledPx;
    result = StarMeasurement{nx, ny, flux, background};
    x = nx;
    y = ny;
    if (settled) break;
  }
  return result;
}

}  // namespace ccdhost
