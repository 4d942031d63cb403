// Finding a star and measuring its centre to a fraction of a pixel.
// Coordinates are image pixels with integer values at pixel centres.
#ifndef CCDSIM_HOST_GUIDING_CENTROID_H
#define CCDSIM_HOST_GUIDING_CENTROID_H

#include <cstdint>
#include <optional>

namespace ccdhost {

struct ImageView {
  const uint16_t* pixels;  // row after row, stride = width
  int32_t width;
  int32_t height;
};

struct PixelPoint {
  int32_t x;
  int32_t y;
};

struct StarMeasurement {
  double x;
  double y;
  double flux;        // background-subtracted sum over the star's pixels
  double background;  // per pixel, from the box's border
};

// The pixel whose 3x3 neighbourhood sum is largest, over the whole image or
// within `searchRadius` of (x, y); null when nothing rises above the median.
std::optional<PixelPoint> FindBrightestStar(const ImageView& image);
std::optional<PixelPoint> FindStarNear(const ImageView& image, double x, double y, int32_t searchRadius);

// Intensity-weighted centre of the star near (x, y) in a box of half-size
// `radius`, re-centred until it settles. The background is the median of the
// box's border and pixels count only above it by a few noise sigmas. Null
// when no pixel is above that threshold.
std::optional<StarMeasurement> MeasureCentroid(const ImageView& image, double x, double y, int32_t radius);

}  // namespace ccdhost

#endif
