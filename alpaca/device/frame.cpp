// The column-major serialisations of a frame.
#include "alpaca/device/frame.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace ccdalpaca {
namespace {

// 32 pixels are one 64-byte cache line.
constexpr size_t kTile = 32;

}  // namespace

Frame::Frame(int32_t width, int32_t height, std::vector<uint16_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

std::string_view Frame::ImageBytesData() const {
  const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
  std::call_once(bytesOnce_, [this, w, h] {
    bytes_.reset(new uint16_t[w * h]);
    uint16_t* out = bytes_.get();
    // Square tiles: a tile's rows and its output columns each fill whole cache lines.
    for (size_t y0 = 0; y0 < h; y0 += kTile) {
      const size_t y1 = std::min(h, y0 + kTile);
      for (size_t x0 = 0; x0 < w; x0 += kTile) {
        const size_t x1 = std::min(w, x0 + kTile);
        for (size_t x = x0; x < x1; ++x) {
          const uint16_t* in = pixels_.data() + x;
          uint16_t* column = out + x * h;
          for (size_t y = y0; y < y1; ++y) column[y] = in[y * w];
        }
      }
    }
    // Little-endian whatever the machine.
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t i = 0; i < w * h; ++i) out[i] = static_cast<uint16_t>((out[i] << 8) | (out[i] >> 8));
    }
  });
  return {reinterpret_cast<const char*>(bytes_.get()), w * h * 2};
}

std::string_view Frame::JsonValue() const {
  std::call_once(jsonOnce_, [this] {
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    // At most five digits and a comma per pixel, two brackets and a comma per column.
    const size_t capacity = w * h * 6 + w * 3 + 2;
    json_.reset(new char[capacity]);
    char* out = json_.get();
    char* const end = json_.get() + capacity;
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
    jsonSize_ = static_cast<size_t>(out - json_.get());
  });
  return {json_.get(), jsonSize_};
}

}  // namespace ccdalpaca
