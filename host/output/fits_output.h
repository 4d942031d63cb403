// Writing a captured frame as a FITS image (16-bit unsigned, BZERO 32768) with
// the header keywords that astronomy software reads.
#ifndef CCDSIM_HOST_OUTPUT_FITS_OUTPUT_H
#define CCDSIM_HOST_OUTPUT_FITS_OUTPUT_H

#include <chrono>
#include <string>

#include "host/output/output_paths.h"
#include "host/session/capture.h"

namespace ccdhost {

struct FitsHeaderInfo {
  std::string instrument;  // INSTRUME: the camera name from the description
  std::string software;    // SWCREATE
};

// The whole FITS file, built in memory by cfitsio. Throws HostError with
// cfitsio's message on failure.
std::string EncodeFits(const CapturedFrame& frame, const FitsHeaderInfo& header);

// EncodeFits, then WriteFileAtomically.
void WriteFits(const OutputFile& file, const CapturedFrame& frame, const FitsHeaderInfo& header);

// "2024-05-01T12:34:56.789": UTC, ISO 8601, millisecond precision.
std::string IsoUtc(std::chrono::system_clock::time_point when);

}  // namespace ccdhost

#endif
