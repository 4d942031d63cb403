// Reads a fuzzer's bytes as typed values. Past the end every value is 0, so
// any input, even an empty one, decodes to a valid call sequence. Integers
// are drawn half the time from a table of values that matter at the
// interface's edges, so that mutations reach them often.
#ifndef CCDSIM_FUZZ_FUZZ_INPUT_H
#define CCDSIM_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace ccdsim::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return offset_ >= size_; }

  uint8_t U8() { return offset_ < size_ ? data_[offset_++] : 0; }
  // Little-endian; each byte read in its own statement, so the order is fixed.
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  bool Bit() { return (U8() & 1) != 0; }

  int32_t Int32() {
    static constexpr int32_t kEdges[] = {
        0, 1, -1, 2, 3, 4, 7, 19, 20, 21, 64, 100, 255, 256, 383, 384, 385, 511, 512, 513,
        767, 768, 769, 1000, 65535, 65536, 0x40000000, 0x40000001, -512, -768,
        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1,
        std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 1,
    };
    const uint8_t pick = U8();
    if (pick < 0x80) return kEdges[pick % std::size(kEdges)];
    return static_cast<int32_t>(U32());
  }

  int16_t Int16() {
    static constexpr int16_t kEdges[] = {0, 1, 2, 3, 4, 7, -1, std::numeric_limits<int16_t>::min(),
                                         std::numeric_limits<int16_t>::max()};
    const uint8_t pick = U8();
    if (pick < 0x80) return kEdges[pick % std::size(kEdges)];
    return static_cast<int16_t>(U16());
  }

  uint32_t Duration() {
    static constexpr uint32_t kEdges[] = {0,          1,          2,          150,
                                          200,        4294967,    4294968,    214748364,
                                          0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint8_t pick = U8();
    if (pick < 0x80) return kEdges[pick % std::size(kEdges)];
    return U32();
  }

  double Real() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.0, -273.15, 1e308, -1e308,
                                        std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
    const uint8_t pick = U8();
    if (pick < 0x80) return kEdges[pick % std::size(kEdges)];
    const uint64_t high = U32();
    const uint64_t bits = high << 32 | U32();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace ccdsim::fuzz

#endif
