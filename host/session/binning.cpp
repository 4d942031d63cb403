// Summing bin x bin blocks of a captured frame.
#include "host/session/binning.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace ccdhost {

// Sums each block into a new buffer, then updates the frame's size fields to match. A bin of 1 or
// less returns the frame unchanged. Integer division drops the remainder: 1001 columns at bin 2
// give 500.
CapturedFrame BinFrame(CapturedFrame frame, int32_t bin) {
  if (bin <= 1) return frame;
  const int32_t width = frame.width / bin;
  const int32_t height = frame.height / bin;
  std::vector<uint16_t> sums(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  const size_t stride = static_cast<size_t>(frame.width);
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      // Summing in 64 bits lets the clip see the true total: four pixels of 20000 make 80000,
      // stored as 65535.
      uint64_t sum = 0;
      for (int32_t dy = 0; dy < bin; ++dy) {
        const size_t start = static_cast<size_t>(row * bin + dy) * stride + static_cast<size_t>(column * bin);
        for (int32_t dx = 0; dx < bin; ++dx) sum += frame.pixels[start + static_cast<size_t>(dx)];
      }
      sums[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)] =
          static_cast<uint16_t>(std::min<uint64_t>(sum, std::numeric_limits<uint16_t>::max()));
    }
  }
  // Replaced only now, since the loops read the unbinned pixels.
  frame.pixels = std::move(sums);
  frame.bin *= bin;
  frame.width = width;
  frame.height = height;
  frame.pixelWidthUm *= bin;
  frame.pixelHeightUm *= bin;
  return frame;
}

}  // namespace ccdhost
