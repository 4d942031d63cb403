// A finished frame and its two Alpaca forms. Both walk x outer, y inner (a
// column at a time), so each is made once per frame, when first asked for, and
// shared by every request after.
#ifndef CCDSIM_ALPACA_DEVICE_FRAME_H
#define CCDSIM_ALPACA_DEVICE_FRAME_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace ccdalpaca {

class Frame {
 public:
  // `pixels`: width * height, row after row, as the module delivers them.
  Frame(int32_t width, int32_t height, std::vector<uint16_t> pixels);

  int32_t width() const noexcept { return width_; }
  int32_t height() const noexcept { return height_; }
  const std::vector<uint16_t>& pixels() const noexcept { return pixels_; }

  // The ImageBytes data block: UInt16 little-endian, x outer, y inner.
  std::string_view ImageBytesData() const;
  // The JSON Value: [[p(0,0),p(0,1),...],[p(1,0),...],...].
  std::string_view JsonValue() const;

 private:
  int32_t width_, height_;
  std::vector<uint16_t> pixels_;
  mutable std::once_flag bytesOnce_, jsonOnce_;
  // Written once each, so never zeroed first.
  mutable std::unique_ptr<uint16_t[]> bytes_;
  mutable std::unique_ptr<char[]> json_;
  mutable size_t jsonSize_ = 0;
};

}  // namespace ccdalpaca

#endif
