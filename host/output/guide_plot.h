// PNG plot of a guiding run against frame number: dx, dy and the running RMS,
// and below them the applied and the predicted corrections, with the frames
// where the learned motion had settled shaded.
#ifndef CCDSIM_HOST_OUTPUT_GUIDE_PLOT_H
#define CCDSIM_HOST_OUTPUT_GUIDE_PLOT_H

#include <string>
#include <vector>

#include "host/guiding/guider.h"
#include "host/output/output_paths.h"

namespace ccdhost {

inline constexpr int kPlotWidth = 900;   // pixels
inline constexpr int kPlotHeight = 720;

// Series colours, also used by tests to find the curves in the image.
struct PlotColour {
  double r, g, b;
};
inline constexpr PlotColour kDxColour{0.85, 0.20, 0.15};
inline constexpr PlotColour kDyColour{0.15, 0.40, 0.85};
inline constexpr PlotColour kRmsColour{0.10, 0.60, 0.20};
inline constexpr PlotColour kSettledShade{0.99, 0.97, 0.88};  // behind the frames where the motion had settled

// Draws the plot and writes it through WriteFileAtomically. Throws HostError
// when it cannot be drawn or written.
void WriteGuidePlot(const OutputFile& file, const std::vector<GuideSample>& samples, const std::string& title);

}  // namespace ccdhost

#endif
