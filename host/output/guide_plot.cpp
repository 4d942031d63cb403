// The guide plot, drawn with cairo and encoded as PNG in memory.
#include "host/output/guide_plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "host/output/atomic_writer.h"
#include "host/session/host_error.h"

namespace ccdhost {
namespace {

// Margins around the plot area, pixels.
constexpr double kLeft = 70, kRight = 150, kTop = 45, kBottom = 55;
constexpr int kYTicks = 8;
constexpr double kFontSize = 13, kTitleSize = 15;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// A round step near range / ticks: 1, 2 or 5 times a power of ten.
double NiceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

void SetColour(cairo_t* cr, const PlotColour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void Text(cairo_t* cr, double x, double y, const std::string& text, double alignX, double alignY) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing, y - extents.height * alignY - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

std::string Format(double value, double step) {
  char text[32];
  const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Collects cairo's PNG stream.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void WriteGuidePlot(const OutputFile& file, const std::vector<GuideSample>& samples, const std::string& title) {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight));
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // Value ranges: frames on x, pixels on y with zero always shown.
  const double firstFrame = samples.empty() ? 1 : samples.front().frame;
  const double lastFrame = samples.empty() ? 2 : std::max<double>(samples.back().frame, firstFrame + 1);
  double low = 0.0, high = 0.0;
  for (const GuideSample& s : samples) {
    low = std::min({low, s.dx, s.dy});
    high = std::max({high, s.dx, s.dy, s.rms});
  }
  if (high - low < 0.5) high = low + 0.5;
  const double yStep = NiceStep(high - low, kYTicks);
  low = std::floor(low / yStep) * yStep;
  high = std::ceil(high / yStep) * yStep;
  const double xStep = std::max(1.0, NiceStep(lastFrame - firstFrame, 10));

  const double plotW = kPlotWidth - kLeft - kRight, plotH = kPlotHeight - kTop - kBottom;
  const auto px = [&](double frame) { return kLeft + (frame - firstFrame) / (lastFrame - firstFrame) * plotW; };
  const auto py = [&](double value) { return kTop + (high - value) / (high - low) * plotH; };

  // Grid and tick labels.
  cairo_set_font_size(cr, kFontSize);
  cairo_set_line_width(cr, 1.0);
  for (double v = low; v <= high + yStep / 2; v += yStep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, kLeft, std::round(py(v)) + 0.5);
    cairo_line_to(cr, kLeft + plotW, std::round(py(v)) + 0.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, kLeft - 8, py(v), Format(v, yStep), 1.0, 0.5);
  }
  for (double f = std::ceil(firstFrame / xStep) * xStep; f <= lastFrame + 1e-9; f += xStep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, std::round(px(f)) + 0.5, kTop);
    cairo_line_to(cr, std::round(px(f)) + 0.5, kTop + plotH);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, px(f), kTop + plotH + 8, Format(f, 1.0), 0.5, 0.0);
  }

  // Axes and their labels.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, kLeft + 0.5, kTop + 0.5, plotW, plotH);
  cairo_stroke(cr);
  if (low < 0 && high > 0) {
    cairo_move_to(cr, kLeft, std::round(py(0)) + 0.5);
    cairo_line_to(cr, kLeft + plotW, std::round(py(0)) + 0.5);
    cairo_stroke(cr);
  }
  Text(cr, kLeft + plotW / 2, kPlotHeight - 12, "frame", 0.5, 1.0);
  cairo_save(cr);
  cairo_translate(cr, 18, kTop + plotH / 2);
  cairo_rotate(cr, -M_PI / 2);
  Text(cr, 0, 0, "offset from lock position [px]", 0.5, 0.5);
  cairo_restore(cr);
  cairo_set_font_size(cr, kTitleSize);
  Text(cr, kLeft + plotW / 2, kTop / 2, title, 0.5, 0.5);

  // The three series, each a line with a dot per frame.
  struct Series {
    const char* name;
    PlotColour colour;
    double GuideSample::*value;
  };
  const Series series[] = {{"dx", kDxColour, &GuideSample::dx},
                           {"dy", kDyColour, &GuideSample::dy},
                           {"RMS", kRmsColour, &GuideSample::rms}};
  cairo_set_line_width(cr, 2.0);
  for (const Series& s : series) {
    SetColour(cr, s.colour);
    for (size_t i = 0; i < samples.size(); ++i) {
      const double x = px(samples[i].frame), y = py(samples[i].*s.value);
      if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    for (const GuideSample& sample : samples) {
      cairo_arc(cr, px(sample.frame), py(sample.*s.value), 3.0, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  }

  // Legend, right of the plot area.
  cairo_set_font_size(cr, kFontSize);
  const double legendX = kLeft + plotW + 20;
  for (size_t i = 0; i < std::size(series); ++i) {
    const double y = kTop + 20 + 24.0 * static_cast<double>(i);
    SetColour(cr, series[i].colour);
    cairo_set_line_width(cr, 3.0);
    cairo_move_to(cr, legendX, y);
    cairo_line_to(cr, legendX + 28, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, legendX + 36, y, series[i].name, 0.0, 0.5);
  }

  cairo_surface_flush(surface.get());
  std::string bytes;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &bytes);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw HostError("cannot draw plot '" + file.path + "': " + cairo_status_to_string(status));
  }
  WriteFileAtomically(file, bytes);
}

}  // namespace ccdhost
