// Quick-look PNG of a frame: an asinh display stretch from the sky background
// (median) to the brightest pixel, written as 8-bit grey.
#ifndef CCDSIM_HOST_OUTPUT_QUICKLOOK_PNG_H
#define CCDSIM_HOST_OUTPUT_QUICKLOOK_PNG_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/output/output_paths.h"

namespace ccdhost {

// Display levels 0..255: pixels at or below the median map to 0, the maximum
// to 255, monotonic in between. A flat image maps to all 0.
std::vector<uint8_t> AsinhStretch(const std::vector<uint16_t>& pixels);

// Writes 8-bit grey rows of `width` pixels through WriteFileAtomically.
// Throws HostError on failure.
void WriteGreyPng(const OutputFile& file, int32_t width, int32_t height, const std::vector<uint8_t>& grey);

}  // namespace ccdhost

#endif
