// Writing a captured frame as a FITS image (16-bit unsigned, BZERO 32768) with
// the header keywords that astronomy software reads.
#ifndef CCDSIM_HOST_OUTPUT_FITS_OUTPUT_H
#define CCDSIM_HOST_OUTPUT_FITS_OUTPUT_H

#include <chrono>
#include <string>

#include "host/session/capture.h"

namespace ccdhost {

struct FitsHeaderInfo {
  std::string instrument;  // INSTRUME: the camera name from the description
  std::string software;    // SWCREATE
};

// Replaces `path` if it exists. The name is taken literally (no cfitsio
// filename syntax). Throws HostError with cfitsio's message on failure.
void WriteFits(const std::string& path, const CapturedFrame& frame, const FitsHeaderInfo& header);

// "2024-05-01T12:34:56.789": UTC, ISO 8601, millisecond precision.
std::string IsoUtc(std::chrono::system_clock::time_point when);

// `pattern` with "{n}" replaced by `index`; when it has no "{n}" and `count`
// is above 1, "-<index>" goes before the extension instead.
std::string NumberedPath(const std::string& pattern, int index, int count);

}  // namespace ccdhost

#endif
