// The guide plot, drawn with cairo (offsets above, corrections below) and encoded as PNG in memory.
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

// Margins around the plot area and between its two panels, pixels; the
// offsets take this share of the height, the corrections the rest.
constexpr double kLeft = 70, kRight = 150, kTop = 45, kBottom = 55, kPanelGap = 20;
constexpr double kOffsetsShare = 0.58;
// A target for NiceStep, not an exact count: rounding the step and the axis ends can give a few
// more or fewer lines.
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
  // The range must be above zero for the logarithm; DrawPanel sees to that. A range of 3.4 over 8
  // ticks gives raw 0.425 and power 0.1, and 0.5 is the first candidate that reaches it. A raw
  // step of 0.7 passes all three and becomes 1.0.
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

void SetColour(cairo_t* cr, const PlotColour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Places text by its inked box: alignX 0, 0.5 and 1 put the left edge, centre or right edge at x,
// and alignY does the same from top to bottom. Subtracting the bearings removes the gap between
// cairo's text origin and the ink.
void Text(cairo_t* cr, double x, double y, const std::string& text, double alignX, double alignY) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing, y - extents.height * alignY - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

std::string Format(double value, double step) {
  char text[32];
  // Just enough decimals to tell neighbouring ticks apart: a step of 0.05 gives ceil(1.30) = 2, a
  // step of 0.5 gives 1, and whole steps give none.
  const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  // Ticks are sums of steps: one that should be zero may be a tiny negative.
  if (std::abs(value) < step * 1e-6) value = 0.0;
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Collects cairo's PNG stream.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  // The closure is the string that WriteGuidePlot passes in; cairo calls this repeatedly with
  // successive pieces, so they are appended in order.
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One series of a panel: a line with a dot per frame, dashed for predictions.
struct Series {
  const char* name;
  PlotColour colour;
  // A pointer to member, so that one drawing routine can read any double field of the samples.
  double GuideSample::*value;
  bool dashed;
};

// The range of the frame axis. last must be greater than first, since DrawPanel divides by the
// difference.
struct Frames {
  double first, last;
};

// A panel: its grid, value axis, series and legend, in the band from `top`
// of height `height`. Frame numbers are written under it when `frameLabels`.
void DrawPanel(cairo_t* cr, double top, double height, const std::vector<GuideSample>& samples, Frames frames,
               const std::vector<Series>& series, const char* yLabel, bool frameLabels) {
  // Pixels on y with zero always shown.
  double low = 0.0, high = 0.0;
  for (const GuideSample& s : samples) {
    for (const Series& line : series) {
      low = std::min(low, s.*line.value);
      high = std::max(high, s.*line.value);
    }
  }
  // A flat or empty series would leave no range to divide by, so the axis spans at least half a
  // pixel of offset or correction.
  if (high - low < 0.5) high = low + 0.5;
  const double yStep = NiceStep(high - low, kYTicks);
  // Both ends move outwards to whole steps, so grid lines fall on the edges: -0.3 to 3.1 with a
  // step of 0.5 becomes -0.5 to 3.5.
  low = std::floor(low / yStep) * yStep;
  high = std::ceil(high / yStep) * yStep;
  // Frames are whole numbers, so a short run never gets fractional ticks: frames 1 to 5 would ask
  // for 0.5 and get 1.
  const double xStep = std::max(1.0, NiceStep(frames.last - frames.first, 10));

  const double plotW = kPlotWidth - kLeft - kRight;
  const auto px = [&](double frame) { return kLeft + (frame - frames.first) / (frames.last - frames.first) * plotW; };
  // cairo's y grows downwards, so high maps to the top of the band and low to its bottom.
  const auto py = [&](double value) { return top + (high - value) / (high - low) * height; };

  // Frames where the learned motion had settled, shaded.
  cairo_set_source_rgb(cr, kSettledShade.r, kSettledShade.g, kSettledShade.b);
  for (const GuideSample& s : samples) {
    if (!s.settled) continue;
    // Each settled frame shades half a frame to either side, so neighbours join into one band. The
    // clamp keeps the first and last frames from spilling into the margins.
    const double from = std::max(kLeft, px(s.frame - 0.5)), to = std::min(kLeft + plotW, px(s.frame + 0.5));
    cairo_rectangle(cr, from, top, to - from, height);
    cairo_fill(cr);
  }

  // Grid and tick labels.
  cairo_set_font_size(cr, kFontSize);
  cairo_set_line_width(cr, 1.0);
  // v gathers rounding error as it is summed; the half step of slack keeps the top line from being
  // lost to it.
  for (double v = low; v <= high + yStep / 2; v += yStep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    // A one-pixel line centred on a half coordinate fills one row; on a whole coordinate it would
    // blur over two.
    cairo_move_to(cr, kLeft, std::round(py(v)) + 0.5);
    cairo_line_to(cr, kLeft + plotW, std::round(py(v)) + 0.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, kLeft - 8, py(v), Format(v, yStep), 1.0, 0.5);
  }
  // Starts at the first multiple of the step inside the range, so frames 1 to 101 with a step of
  // 10 are marked at 10, 20 and so on, not at 1, 11, 21.
  for (double f = std::ceil(frames.first / xStep) * xStep; f <= frames.last + 1e-9; f += xStep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, std::round(px(f)) + 0.5, top);
    cairo_line_to(cr, std::round(px(f)) + 0.5, top + height);
    cairo_stroke(cr);
    if (frameLabels) {
      cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
      Text(cr, px(f), top + height + 8, Format(f, 1.0), 0.5, 0.0);
    }
  }

  // Frame, zero line and the value axis label.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, kLeft + 0.5, top + 0.5, plotW, height);
  cairo_stroke(cr);
  // Drawn only when zero lies inside the panel; at either end it would coincide with the border.
  if (low < 0 && high > 0) {
    cairo_move_to(cr, kLeft, std::round(py(0)) + 0.5);
    cairo_line_to(cr, kLeft + plotW, std::round(py(0)) + 0.5);
    cairo_stroke(cr);
  }
  // The label is turned a quarter to read upwards. Save and restore confine the moved and rotated
  // axes to it; otherwise everything after would be drawn turned.
  cairo_save(cr);
  cairo_translate(cr, 18, top + height / 2);
  cairo_rotate(cr, -M_PI / 2);
  Text(cr, 0, 0, yLabel, 0.5, 0.5);
  cairo_restore(cr);

  const double dashes[] = {6.0, 4.0};
  cairo_set_line_width(cr, 2.0);
  for (const Series& line : series) {
    SetColour(cr, line.colour);
    // A dash count of 0 means a solid line. The setting stays in the context, so it is reset after
    // each stroke, or the grid of the next panel would be dashed too.
    cairo_set_dash(cr, dashes, line.dashed ? 2 : 0, 0);
    for (size_t i = 0; i < samples.size(); ++i) {
      const double x = px(samples[i].frame), y = py(samples[i].*line.value);
      if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_set_dash(cr, dashes, 0, 0);
    // Dots mark the solid series alone, which keeps the dashed predictions apart from the applied
    // corrections that share their colours.
    if (line.dashed) continue;
    for (const GuideSample& sample : samples) {
      cairo_arc(cr, px(sample.frame), py(sample.*line.value), 3.0, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  }

  // Legend, right of the panel.
  const double legendX = kLeft + plotW + 20;
  for (size_t i = 0; i < series.size(); ++i) {
    const double y = top + 20 + 24.0 * static_cast<double>(i);
    SetColour(cr, series[i].colour);
    cairo_set_line_width(cr, 3.0);
    // The sample line repeats the series' colour and dashing, the only things that tell applied
    // from predicted.
    cairo_set_dash(cr, dashes, series[i].dashed ? 2 : 0, 0);
    cairo_move_to(cr, legendX, y);
    cairo_line_to(cr, legendX + 28, y);
    cairo_stroke(cr);
    cairo_set_dash(cr, dashes, 0, 0);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, legendX + 36, y, series[i].name, 0.0, 0.5);
  }
}

}  // namespace

void WriteGuidePlot(const OutputFile& file, const std::vector<GuideSample>& samples, const std::string& title) {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight));
  // Declared after the surface, so it is destroyed first.
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  const double firstFrame = samples.empty() ? 1 : samples.front().frame;
  // Keeps last above first for DrawPanel: no samples give 1 to 2, and a single sample at frame 7
  // gives 7 to 8. The samples must be in frame order, as the ends are taken from the first and
  // last.
  const Frames frames{firstFrame, samples.empty() ? 2 : std::max<double>(samples.back().frame, firstFrame + 1)};
  const double panelsH = kPlotHeight - kTop - kBottom - kPanelGap;
  // The corrections take the remainder, so both panels fill the space exactly: 500 pixels would
  // split into 290 and 210.
  const double offsetsH = panelsH * kOffsetsShare, correctionsH = panelsH - offsetsH;
  DrawPanel(cr, kTop, offsetsH, samples, frames,
            {{"dx", kDxColour, &GuideSample::dx, false},
             {"dy", kDyColour, &GuideSample::dy, false},
             {"RMS", kRmsColour, &GuideSample::rms, false}},
            "offset from lock [px]", false);
  // Starts one gap below the offsets panel. Both panels get the same frame range, so a frame sits
  // at the same x in each, and one set of frame numbers under the lower panel serves both.
  DrawPanel(cr, kTop + offsetsH + kPanelGap, correctionsH, samples, frames,
            {{"applied x", kDxColour, &GuideSample::appliedX, false},
             {"applied y", kDyColour, &GuideSample::appliedY, false},
             {"predicted x", kDxColour, &GuideSample::predictedX, true},
             {"predicted y", kDyColour, &GuideSample::predictedY, true}},
            "correction [px]", true);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, kFontSize);
  const double plotW = kPlotWidth - kLeft - kRight;
  Text(cr, kLeft + plotW / 2, kPlotHeight - 12, "frame", 0.5, 1.0);
  // Finds the first settled sample; the note is left out when there is none, as nothing is shaded
  // then.
  const auto settled = std::find_if(samples.begin(), samples.end(), [](const GuideSample& s) { return s.settled; });
  if (settled != samples.end()) {
    char note[64];
    std::snprintf(note, sizeof note, "shaded: learned motion settled (from frame %d)", settled->frame);
    Text(cr, kLeft + plotW, kPlotHeight - 12, note, 1.0, 1.0);
  }
  cairo_set_font_size(cr, kTitleSize);
  Text(cr, kLeft + plotW / 2, kTop / 2, title, 0.5, 0.5);

  cairo_surface_flush(surface.get());
  std::string bytes;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &bytes);
  // cairo hands back an error object instead of null when it cannot create a surface, so such a
  // failure also shows up in this status. Throwing here comes before any file is touched.
  if (status != CAIRO_STATUS_SUCCESS) {
    throw HostError("cannot draw plot '" + file.path + "': " + cairo_status_to_string(status));
  }
  WriteFileAtomically(file, bytes);
}

}  // namespace ccdhost
