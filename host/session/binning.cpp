// Summing bin x bin blocks of a captured frame.
#include "host/session/binning.h"

#include <algorithm>
#include <limits>

namespace ccdhost {

CapturedFrame BinFrame(const CapturedFrame& frame, int32_t bin) {
  if (bin <= 1) return frame;
  CapturedFrame binned = frame;
  binned.bin = frame.bin * bin;
  binned.width = frame.width / bin;
  binned.height = frame.height / bin;
  binned.pixelWidthUm = frame.pixelWidthUm * bin;
  binned.pixelHeightUm = frame.pixelHeightUm * bin;
  binned.pixels.assign(static_cast<size_t>(binned.width) * static_cast<size_t>(binned.height), 0);
  const size_t stride = static_cast<size_t>(frame.width);
  for (int32_t row = 0; row < binned.height; ++row) {
    for (int32_t column = 0; column < binned.width; ++column) {
      uint64_t sum = 0;
      for (int32_t dy = 0; dy < bin; ++dy) {
        const size_t start = static_cast<size_t>(row * bin + dy) * stride + static_cast<size_t>(column * bin);
        for (int32_t dx = 0; dx < bin; ++dx) sum += frame.pixels[start + static_cast<size_t>(dx)];
      }
      binned.pixels[static_cast<size_t>(row) * static_cast<size_t>(binned.width) + static_cast<size_t>(column)] =
          static_cast<uint16_t>(std::min<uint64_t>(sum, std::numeric_limits<uint16_t>::max()));
    }
  }
  return binned;
}

}  // namespace ccdhost
