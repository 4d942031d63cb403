// Guide CSV lines, written through the atomic writer.
#include "host/output/guide_csv.h"

#include <cstdio>

#include "host/output/atomic_writer.h"

namespace ccdhost {

std::string FormatGuideCsv(const std::vector<GuideSample>& samples) {
  std::string csv = "frame,time_s,dx_px,dy_px,correction_x,correction_y,rms_px\n";
  char line[160];
  for (const GuideSample& s : samples) {
    std::snprintf(line, sizeof line, "%d,%.3f,%.4f,%.4f,%d,%d,%.4f\n", s.frame, s.timeS, s.dx, s.dy, s.correctionX,
                  s.correctionY, s.rms);
    csv += line;
  }
  return csv;
}

void WriteGuideCsv(const OutputFile& file, const std::vector<GuideSample>& samples) {
  WriteFileAtomically(file, FormatGuideCsv(samples));
}

}  // namespace ccdhost
