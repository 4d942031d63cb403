// Guide CSV lines, written through the atomic writer.
#include "host/output/guide_csv.h"

#include <cstdio>

#include "host/output/atomic_writer.h"

namespace ccdhost {

// The header names and the format below must keep the same columns in the same order. Without
// samples the result is the header line alone.
std::string FormatGuideCsv(const std::vector<GuideSample>& samples) {
  std::string csv =
      "frame,time_s,dx_px,dy_px,correction_x,correction_y,rms_px,predicted_x_px,predicted_y_px,"
      "applied_x_px,applied_y_px,settled\n";
  char line[256];
  for (const GuideSample& s : samples) {
    // Corrections are written as whole numbers, offsets and predictions in pixels to four
    // decimals, and settled as 1 or 0.
    std::snprintf(line, sizeof line, "%d,%.3f,%.4f,%.4f,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%d\n", s.frame, s.timeS, s.dx,
                  s.dy, s.correctionX, s.correctionY, s.rms, s.predictedX, s.predictedY, s.appliedX, s.appliedY,
                  s.settled ? 1 : 0);
    csv += line;
  }
  return csv;
}

void WriteGuideCsv(const OutputFile& file, const std::vector<GuideSample>& samples) {
  // The whole log is formatted first and then written in one go, replacing nothing until it is
  // complete.
  WriteFileAtomically(file, FormatGuideCsv(samples));
}

}  // namespace ccdhost
