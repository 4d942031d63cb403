// The quick-look stretch and PNG, and the guide plot, read back from disk.
#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/guide_csv.h"
#include "host/output/guide_plot.h"
#include "host/output/output_paths.h"
#include "host/output/quicklook_png.h"

namespace ccdhost_test {
namespace {

// A file to write directly, replacing what is there.
ccdhost::OutputFile Replacing(const std::string& path, const char* kind) { return {path, kind, "--test", true, path}; }

TEST(QuickLook, StretchMapsBackgroundToBlackPeakToWhiteAndKeepsOrder) {
  // Mostly sky around 20, a few brighter values up to a star peak.
  std::vector<uint16_t> pixels(1000, 20);
  // These 300 pixels run from 10 to 29 and the rest stay at 20. Even with the bright values added,
  // 150 pixels lie below 20 and 142 above, so the median is 20, the level up to which black is
  // expected.
  for (size_t i = 0; i < 300; ++i) pixels[i] = static_cast<uint16_t>(10 + i % 20);
  const std::vector<uint16_t> bright = {25, 40, 80, 200, 700, 2000, 4000};
  // The bright values take indices 500 to 506, clear of the varied sky in the first 300, so
  // grey[500 + i] belongs to bright[i].
  std::copy(bright.begin(), bright.end(), pixels.begin() + 500);

  const std::vector<uint8_t> grey = ccdhost::AsinhStretch(pixels);
  ASSERT_EQ(grey.size(), pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i] <= 20) {
      EXPECT_EQ(grey[i], 0) << "value " << pixels[i];
    }
    if (pixels[i] == 4000) {
      EXPECT_EQ(grey[i], 255);
    }
  }
  for (size_t i = 1; i < bright.size(); ++i) EXPECT_GT(grey[500 + i], grey[500 + i - 1]) << "value " << bright[i];
  // asinh lifts faint signal far above a linear scale from black to white.
  const double linear80 = 255.0 * (80 - 20) / (4000 - 20);
  // Index 502 holds the value 80. On the linear scale it would be 255 * 60 / 3980, about 3.8, so
  // the stretch has to bring it above 19.
  EXPECT_GT(grey[502], 5 * linear80);

  // A flat image has no range between background and peak to scale by; it is expected to come out
  // black.
  EXPECT_EQ(ccdhost::AsinhStretch(std::vector<uint16_t>(50, 123)), std::vector<uint8_t>(50, 0));
}

TEST(QuickLook, PngReadsBackWithTheSamePixels) {
  const int32_t width = 7, height = 3;
  std::vector<uint8_t> grey(width * height);
  // The 21 pixels get the values 0 to 240 in steps of 12, all different and without overflow, so a
  // swapped or shifted pixel shows. A row of 7 bytes would also reveal padding mixed into the
  // data.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 12);
  const std::string path = ::testing::TempDir() + "ccdhost_quicklook.png";
  ccdhost::WriteGreyPng(Replacing(path, "PNG file"), width, height, grey);

  png_image image;
  // libpng's simplified reader requires a zeroed structure with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
  // The format has to be set before the buffer is sized, as PNG_IMAGE_SIZE depends on it: one byte
  // per grey pixel, 21 in all.
  image.format = PNG_FORMAT_GRAY;
  EXPECT_EQ(image.width, static_cast<png_uint_32>(width));
  EXPECT_EQ(image.height, static_cast<png_uint_32>(height));
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr), 0) << image.message;
  EXPECT_EQ(back, grey);
}

// Pixels within a small distance of a colour, in an RGB24 surface.
int CountColour(cairo_surface_t* surface, const ccdhost::PlotColour& c) {
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  // Rows may be padded, so they are stepped by the stride and not by width * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t px;
      // Cairo stores a pixel as a 32-bit number in native byte order. Copying it into a uint32_t
      // makes the shifts below right on any machine and avoids an unaligned read.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const double r = ((px >> 16) & 0xFF) / 255.0, g = ((px >> 8) & 0xFF) / 255.0, b = (px & 0xFF) / 255.0;
      // 0.04 is about 10 of 255 levels, so strongly blended pixels at the edge of a line are not
      // counted.
      if (std::abs(r - c.r) < 0.04 && std::abs(g - c.g) < 0.04 && std::abs(b - c.b) < 0.04) ++count;
    }
  }
  return count;
}

TEST(GuidePlot, DrawsEachSeriesAndItsLegend) {
  std::vector<ccdhost::GuideSample> samples;
  double sum = 0;
  for (int n = 1; n <= 12; ++n) {
    ccdhost::GuideSample s;
    s.frame = n;
    s.dx = 0.8 * std::sin(n * 0.7);
    s.dy = -0.5 * std::cos(n * 0.4);
    sum += s.dx * s.dx + s.dy * s.dy;
    // The running value up to frame n, over both axes. For n = 1, dx is 0.515 and dy is -0.461,
    // which gives an rms of 0.691.
    s.rms = std::sqrt(sum / n);
    samples.push_back(s);
  }
  const std::string path = ::testing::TempDir() + "ccdhost_plot.png";
  ccdhost::WriteGuidePlot(Replacing(path, "plot"), samples, "test run");

  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // Cairo returns a surface object even when the file cannot be read, so a missing or broken plot
  // shows only in the status.
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(surface), ccdhost::kPlotWidth);
  EXPECT_EQ(cairo_image_surface_get_height(surface), ccdhost::kPlotHeight);
  for (const auto& colour : {ccdhost::kDxColour, ccdhost::kDyColour, ccdhost::kRmsColour}) {
    // A 12-point polyline 2 px wide covers far more than its legend swatch.
    EXPECT_GT(CountColour(surface, colour), 400);
  }
  cairo_surface_destroy(surface);
}

TEST(GuidePlot, ShadesTheFramesWhereTheMotionHadSettled) {
  // Half of the frames settled, then all of them: the shade grows with them.
  int shaded[2] = {};
  for (int run = 0; run < 2; ++run) {
    std::vector<ccdhost::GuideSample> samples;
    for (int n = 1; n <= 20; ++n) {
      ccdhost::GuideSample s;
      s.frame = n;
      s.dx = 0.3 * std::sin(n * 0.5);
      s.predictedX = -0.25;
      s.appliedX = -0.25 - 0.3 * std::sin(n * 0.5);
      // The first run settles frames 11 to 20, the second all 20.
      s.settled = run == 1 || n > 10;
      samples.push_back(s);
    }
    const std::string path = ::testing::TempDir() + "ccdhost_settled_plot.png";
    ccdhost::WriteGuidePlot(Replacing(path, "plot"), samples, "settled");
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    shaded[run] = CountColour(surface, ccdhost::kSettledShade);
    cairo_surface_destroy(surface);
  }
  EXPECT_GT(shaded[0], 10000);
  // Twice the frames should give about twice the shade. Asking for 1.5 times leaves room for the
  // curves and lines drawn over it.
  EXPECT_GT(shaded[1], shaded[0] * 3 / 2);
}

TEST(GuidePlot, NoSamplesGivesTheFrameAndLegendOnly) {
  const std::string path = ::testing::TempDir() + "ccdhost_empty_plot.png";
  ccdhost::WriteGuidePlot(Replacing(path, "plot"), {}, "empty");
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  // The legend swatch only: no curve.
  const int dx = CountColour(surface, ccdhost::kDxColour);
  EXPECT_GT(dx, 0);
  // The same 400 that each series has to exceed in the test above, so a legend swatch alone could
  // not pass there.
  EXPECT_LT(dx, 400);
  EXPECT_EQ(CountColour(surface, ccdhost::kSettledShade), 0);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace ccdhost_test
