// An independent model of the frames the camera must produce, written from its
// documented behaviour and sharing no code with imaging/ or runtime/: tests
// compare whole frames against it. Build users with -ffp-contract=off.
#ifndef CCDSIM_TESTS_REFERENCE_MODEL_H
#define CCDSIM_TESTS_REFERENCE_MODEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ccdsim::reference {

inline constexpr int32_t kWidth = 768;
inline constexpr int32_t kHeight = 512;

// The documented reciprocals and rate, as the doubles they must be.
inline constexpr double kStepScale = 3.051850947599719e-05;     // 1/32767
inline constexpr double kProfileScale = 0.05555555555555555;    // 1/18
inline constexpr double kSineRate = 0.02617993950843811;        // rad/s, single precision

// The 15-bit linear congruential generator, one state per sequence.
class Lcg {
 public:
  explicit Lcg(uint32_t state = 1) : state_(state) {}
  int32_t Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int32_t>((state_ >> 16) & 0x7FFFu);
  }
  uint32_t state() const { return state_; }

 private:
  uint32_t state_;
};

// A subframe image, packed row after row with a stride of its width.
struct Image {
  int32_t originX = 0;
  int32_t originY = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> pixels;

  uint16_t& At(int64_t row, int64_t col) { return pixels[static_cast<size_t>(row * width + col)]; }
};

// The noise floor: with noise, one draw per pixel in packing order, >> 10.
inline Image NoiseImage(int32_t x, int32_t y, int32_t width, int32_t height, bool noise, Lcg& lcg) {
  Image image{x, y, width, height, std::vector<uint16_t>(static_cast<size_t>(width) * static_cast<size_t>(height), 0)};
  if (noise) {
    for (uint16_t& p : image.pixels) p = static_cast<uint16_t>(lcg.Next() >> 10);
  }
  return image;
}

// One Gaussian star added with wrap-around over its 60 x 60 window, which is
// placed on whole pixels while distances use the real centre.
inline void AddStar(Image& image, double x, double y, double amplitude) {
  const double cx = x - image.originX;
  const double cy = y - image.originY;
  // A window this far off cannot reach a 768 x 512 subframe; the bound also
  // keeps the integer corner well inside int64.
  if (!(std::fabs(cx) < 1e6 && std::fabs(cy) < 1e6)) return;
  const auto ix = static_cast<int64_t>(cx);  // truncation toward zero
  const auto iy = static_cast<int64_t>(cy);
  for (int64_t r = iy - 30; r <= iy + 29; ++r) {
    for (int64_t c = ix - 30; c <= ix + 29; ++c) {
      if (r < 0 || r >= image.height || c < 0 || c >= image.width) continue;
      const double dc = static_cast<double>(c) - cx;
      const double dr = static_cast<double>(r) - cy;
      const double v = amplitude * std::exp(-(dc * dc + dr * dr) * kProfileScale);
      uint16_t& p = image.At(r, c);
      p = static_cast<uint16_t>((p + static_cast<int64_t>(v)) % 65536);
    }
  }
}

struct StarSpec {
  double x;
  double y;
  double amplitude;
};
inline constexpr StarSpec kField[5] = {
    {256, 128, 32}, {512, 128, 64}, {384, 256, 512}, {256, 384, 1024}, {512, 384, 2048},
};

// The guide-error model: random walk, sinusoid, and the host's corrections.
struct Guide {
  int32_t mode = 0;  // 1 random, 2 sinusoidal, 3 both, anything else off
  double driftX = 0.0;
  double driftY = 0.0;

  // One light-frame completion at time `ms`; returns the x offset of the sinusoid.
  double Advance(int64_t ms, Lcg& lcg) {
    const int64_t t = ms % 240000;
    const double sine = 3.0 * std::sin(static_cast<double>(t) * 0.001 * kSineRate);
    const double stepX = (lcg.Next() - 8191) * kStepScale;
    const double stepY = (lcg.Next() - 8191) * kStepScale;
    const bool walks = mode == 1 || mode == 3;
    if (walks) {
      driftX += stepX;
      driftY += stepY;
    }
    return (mode == 2 || mode == 3) ? sine : 0.0;
  }

  void Move(int32_t amountX, int32_t amountY) {
    driftX += amountX * 0.02;
    driftY += amountY * 0.01;
  }
};

inline void AddField(Image& image, double offsetX, const Guide& guide) {
  for (const StarSpec& s : kField) {
    AddStar(image, (offsetX + guide.driftX) + s.x, guide.driftY + s.y, s.amplitude);
  }
}

// What the readout call that completes a light frame does after the noise.
inline void CompleteLightFrame(Image& image, Guide& guide, int64_t ms, Lcg& lcg) {
  const double offsetX = guide.Advance(ms, lcg);
  AddField(image, offsetX, guide);
}

}  // namespace ccdsim::reference

#endif
