// The guide log as CSV: a header line, then one line per guide frame.
#ifndef CCDSIM_HOST_OUTPUT_GUIDE_CSV_H
#define CCDSIM_HOST_OUTPUT_GUIDE_CSV_H

#include <string>
#include <vector>

#include "host/guiding/guider.h"
#include "host/output/output_paths.h"

namespace ccdhost {

std::string FormatGuideCsv(const std::vector<GuideSample>& samples);

// FormatGuideCsv, then WriteFileAtomically. Throws HostError.
void WriteGuideCsv(const OutputFile& file, const std::vector<GuideSample>& samples);

}  // namespace ccdhost

#endif
