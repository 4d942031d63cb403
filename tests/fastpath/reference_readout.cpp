// The straightforward readout. Deliberately plain: its only job is to be
// obviously right, so it shares no code with the module's imaging/.
#include "tests/fastpath/reference_readout.h"

#include <algorithm>
#include <cmath>

namespace ccdsim::reference {
namespace {

// Simulates a camera readout spread over repeated calls: a call fills a twentieth of the subframe
// with noise or zeros, and the call that passes 95 percent fills the rest and adds the stars of a
// light frame. Progress and drift live in the camera state, while the generator state is per
// thread. Noise and guide steps draw from that one generator, so the order and number of draws
// decide the result.
thread_local uint32_t threadState = 1;

constexpr int32_t kSteps = 20;
constexpr int32_t kLastPartialPercent = 95;

struct ReferenceStar {
  double x, y, amplitude;
};
constexpr ReferenceStar kField[] = {
    {256, 128, 32}, {512, 128, 64}, {384, 256, 512}, {256, 384, 1024}, {512, 384, 2048},
};
constexpr int64_t kPeriodMs = 240000;
constexpr double kSwayPx = 3.0;
constexpr float kRatePerSecond = 0.02617994f;
constexpr int32_t kStepOffset = 8191;
constexpr double kStepScale = 1.0 / 32767;
constexpr double kInvTwoSigmaSq = 1.0 / 18;
constexpr int32_t kHalfWindow = 30;

}  // namespace

uint32_t& ThreadState() noexcept { return threadState; }

// Out of line, as a call into the runtime would be.
[[gnu::noinline]] int32_t Random15() noexcept {
  // The unsigned arithmetic wraps mod 2^32, which the sequence relies on; from state 1 the new
  // state is 2745024 and the draw is 2745024 >> 16 = 41.
  threadState = threadState * 214013u + 2531011u;
  return static_cast<int32_t>((threadState >> 16) & 0x7FFF);
}

void StampStar(const FrameView& frame, double x, double y, double amplitude) noexcept {
  const double cx = x - frame.originX;
  const double cy = y - frame.originY;
  const int32_t ix = static_cast<int32_t>(cx);
  const int32_t iy = static_cast<int32_t>(cy);
  for (int32_t r = iy - kHalfWindow; r < iy + kHalfWindow; ++r) {
    for (int32_t c = ix - kHalfWindow; c < ix + kHalfWindow; ++c) {
      if (!(0 <= r && r < frame.height && 0 <= c && c < frame.width)) continue;
      const double v =
          amplitude * std::exp(-((c - cx) * (c - cx) + (r - cy) * (r - cy)) * kInvTwoSigmaSq);
      uint16_t& pixel = frame.pixels[r * frame.width + c];
      // The star's share is truncated before the add, so a share under 1 adds nothing; the sum
      // wraps mod 65536.
      pixel = static_cast<uint16_t>(pixel + static_cast<int32_t>(v));
    }
  }
}

void StampStarField(CameraState& camera, int64_t nowMs) noexcept {
  const int64_t t = nowMs % kPeriodMs;
  const double sine = kSwayPx * std::sin(static_cast<double>(t) * 0.001 * static_cast<double>(kRatePerSecond));
  // Both steps are drawn before the mode is looked at, X first, so the generator moves on by two
  // even when they go unused.
  const double stepX = (Random15() - kStepOffset) * kStepScale;
  const double stepY = (Random15() - kStepOffset) * kStepScale;
  double offsetX = 0.0;
  switch (camera.guideErrorMode) {
    case GuideErrorsRandom:
      camera.driftX += stepX;
      camera.driftY += stepY;
      break;
    case GuideErrorsSinusoidal:
      offsetX = sine;
      break;
    case GuideErrorsBoth:
      camera.driftX += stepX;
      camera.driftY += stepY;
      offsetX = sine;
      break;
    default:
      break;
  }
  const FrameView frame{camera.frameBuffer, camera.subframeWidth, camera.subframeHeight,
                        camera.subframeX, camera.subframeY};
  for (const ReferenceStar& star : kField) {
    StampStar(frame, (offsetX + camera.driftX) + star.x, camera.driftY + star.y, star.amplitude);
  }
}

Report ReadImage(CameraState& camera, int64_t nowMs) noexcept {
  if (camera.frameBuffer == nullptr) return {1, 0};
  const int32_t total = camera.subframeWidth * camera.subframeHeight;
  if (total <= 0) return {1, 100};
  const int32_t chunk = std::max(total / kSteps, 1);
  camera.pixelsRead = std::min(camera.pixelsRead, total);

  const auto fillOne = [&camera] {
    camera.frameBuffer[camera.pixelsRead] =
        static_cast<uint16_t>(camera.noiseOn != 0 ? Random15() >> 10 : 0);
    ++camera.pixelsRead;
  };
  for (int32_t i = 0; i < chunk && camera.pixelsRead < total; ++i) fillOne();
  // 10000 pixels give chunks of 500, so from the start 19 calls report 5 to 95 and the 20th
  // finishes.
  const auto percent = static_cast<int32_t>(int64_t{camera.pixelsRead} * 100 / total);
  if (percent <= kLastPartialPercent) return {0, percent};
  while (camera.pixelsRead < total) fillOne();
  // Stars come after the fill because fillOne assigns pixels and would erase them.
  if (camera.lightFrame != 0) StampStarField(camera, nowMs);
  return {1, 100};
}

}  // namespace ccdsim::reference
