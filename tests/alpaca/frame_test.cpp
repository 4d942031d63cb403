// The frame's two Alpaca forms, column after column: a small frame written out
// by hand, and sizes whose tiles and 8 x 8 blocks leave ragged edges against
// the plain definition, pixel by pixel.
#include "alpaca/device/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ccdalpaca {
namespace {

std::vector<uint16_t> LittleEndianWords(std::string_view bytes) {
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return words;
}

TEST(Frame, SmallFrameGoesOutColumnAfterColumn) {
  // 3 wide, 2 high, row after row as the module gives it.
  const Frame frame(3, 2, {1, 2, 3, 4, 5, 65535});
  EXPECT_EQ(LittleEndianWords(frame.ImageBytesData()), (std::vector<uint16_t>{1, 4, 2, 5, 3, 65535}));
  EXPECT_EQ(frame.JsonValue(), "[[1,4],[2,5],[3,65535]]");
}

struct Size {
  int32_t width, height;
};

class FrameSizes : public ::testing::TestWithParam<Size> {};

TEST_P(FrameSizes, ImageBytesHoldsEveryPixelAtItsColumnAndRow) {
  const auto [w, h] = GetParam();
  std::vector<uint16_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  // Every pixel different from its neighbours, both bytes used.
  uint32_t state = 12345;
  for (uint16_t& p : pixels) p = static_cast<uint16_t>((state = state * 1103515245u + 12345u) >> 16);
  const Frame frame(w, h, pixels);
  const std::vector<uint16_t> got = LittleEndianWords(frame.ImageBytesData());
  ASSERT_EQ(got.size(), pixels.size());
  size_t wrong = 0;
  for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
    for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
      if (got[x * static_cast<size_t>(h) + y] != pixels[y * static_cast<size_t>(w) + x] && wrong++ < 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Edges, FrameSizes,
                         ::testing::Values(Size{1, 1}, Size{8, 8}, Size{7, 9}, Size{9, 7}, Size{1, 100}, Size{100, 1},
                                           Size{33, 31}, Size{40, 17}, Size{767, 513}, Size{768, 512}),
                         [](const ::testing::TestParamInfo<Size>& param) {
                           return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
                         });

}  // namespace
}  // namespace ccdalpaca
