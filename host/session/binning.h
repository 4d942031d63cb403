// Binning in the host, since the interface's binning only enters the module's
// fit check: sums of bin x bin sensor pixels, as a CCD adds charge.
#ifndef CCDSIM_HOST_SESSION_BINNING_H
#define CCDSIM_HOST_SESSION_BINNING_H

#include <cstdint>

#include "host/session/capture.h"

namespace ccdhost {

// `frame` (unbinned) binned by `bin` on both axes: each pixel the sum of a
// bin x bin block, clipped at 65535; columns and rows short of a whole bin
// are dropped. The origin stays in sensor pixels, the pixel size grows by `bin`.
CapturedFrame BinFrame(CapturedFrame frame, int32_t bin);

}  // namespace ccdhost

#endif
