// The column-major serialisations of a frame.
#include "alpaca/device/frame.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ccdalpaca {
namespace {

// 32 pixels are one 64-byte cache line: a tile's rows and its output columns
// each fill whole lines.
constexpr size_t kTile = 32;

// in[y * w + x] to out[x * h + y] for x0 <= x < x1, y0 <= y < y1, one pixel at a time.
void TransposeScalar(const uint16_t* in, uint16_t* out, size_t w, size_t h, size_t x0, size_t x1, size_t y0,
                     size_t y1) {
  for (size_t x = x0; x < x1; ++x) {
    uint16_t* column = out + x * h;
    for (size_t y = y0; y < y1; ++y) column[y] = in[y * w + x];
  }
}

#if defined(__SSE2__)
// Eight rows of eight pixels at `in` (rows `inStride` apart) to eight columns
// at `out` (`outStride` apart), in registers: the scalar walk costs a load and
// a store per pixel, and was most of the server's CPU per frame.
inline void Transpose8x8(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride) {
  const auto row = [in, inStride](size_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * inStride));
  };
  const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3), r4 = row(4), r5 = row(5), r6 = row(6), r7 = row(7);
  // Pairs of rows interleaved by 16 bits, then 32, then 64: written out, as a
  // loop over arrays of registers ran at half the speed.
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
  const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const auto column = [out, outStride](size_t j, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * outStride), value);
  };
  column(0, _mm_unpacklo_epi64(b0, b4));
  column(1, _mm_unpackhi_epi64(b0, b4));
  column(2, _mm_unpacklo_epi64(b1, b5));
  column(3, _mm_unpackhi_epi64(b1, b5));
  column(4, _mm_unpacklo_epi64(b2, b6));
  column(5, _mm_unpackhi_epi64(b2, b6));
  column(6, _mm_unpacklo_epi64(b3, b7));
  column(7, _mm_unpackhi_epi64(b3, b7));
}
#endif

// Row-major `in` (w x h) to column-major `out`, tile by tile.
void Transpose(const uint16_t* in, uint16_t* out, size_t w, size_t h) {
  for (size_t y0 = 0; y0 < h; y0 += kTile) {
    const size_t y1 = std::min(h, y0 + kTile);
    for (size_t x0 = 0; x0 < w; x0 += kTile) {
      const size_t x1 = std::min(w, x0 + kTile);
#if defined(__SSE2__)
      // Whole 8 x 8 blocks in registers; the tile's ragged right and bottom edges one by one.
      const size_t xBlocks = x0 + (x1 - x0) / 8 * 8, yBlocks = y0 + (y1 - y0) / 8 * 8;
      for (size_t y = y0; y < yBlocks; y += 8) {
        for (size_t x = x0; x < xBlocks; x += 8) Transpose8x8(in + y * w + x, w, out + x * h + y, h);
      }
      TransposeScalar(in, out, w, h, xBlocks, x1, y0, y1);
      TransposeScalar(in, out, w, h, x0, xBlocks, yBlocks, y1);
#else
      TransposeScalar(in, out, w, h, x0, x1, y0, y1);
#endif
    }
  }
}

}  // namespace

Frame::Frame(int32_t width, int32_t height, std::vector<uint16_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

std::string_view Frame::ImageBytesData() const {
  const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
  std::call_once(bytesOnce_, [this, w, h] {
    bytes_.reset(new uint16_t[w * h]);
    uint16_t* out = bytes_.get();
    Transpose(pixels_.data(), out, w, h);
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
