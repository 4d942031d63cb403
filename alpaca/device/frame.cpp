// The column-major serialisations of a frame.
#include "alpaca/device/frame.h"

#include <charconv>

namespace ccdalpaca {

Frame::Frame(int32_t width, int32_t height, std::vector<uint16_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

const std::string& Frame::ImageBytesData() const {
  std::call_once(bytesOnce_, [this] {
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    bytes_.resize(w * h * 2);
    char* out = bytes_.data();
    for (size_t x = 0; x < w; ++x) {
      for (size_t y = 0; y < h; ++y) {
        // Little-endian whatever the machine.
        const uint16_t value = pixels_[y * w + x];
        *out++ = static_cast<char>(value & 0xFF);
        *out++ = static_cast<char>(value >> 8);
      }
    }
  });
  return bytes_;
}

const std::string& Frame::JsonValue() const {
  std::call_once(jsonOnce_, [this] {
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    // At most five digits and a comma per pixel, two brackets and a comma per column.
    json_.resize(w * h * 6 + w * 3 + 2);
    char* out = json_.data();
    char* const end = json_.data() + json_.size();
    *out++ = '[';
    for (size_t x = 0; x < w; ++x) {
      if (x != 0) *out++ = ',';
      *out++ = '[';
      for (size_t y = 0; y < h; ++y) {
        if (y != 0) *out++ = ',';
        out = std::to_chars(out, end, pixels_[y * w + x]).ptr;
      }
      *out++ = ']';
    }
    *out++ = ']';
    json_.resize(static_cast<size_t>(out - json_.data()));
  });
  return json_;
}

}  // namespace ccdalpaca
