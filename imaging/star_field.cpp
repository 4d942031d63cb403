// Gaussian stars and the guide-error model. Built with -ffp-contract=off: a
// fused multiply-add would change the rounding of d^2 and so a pixel.
#include "imaging/star_field.h"

#include <cmath>

#include "camera/camera_state.h"
#include "runtime/random.h"

namespace ccdsim {

void StampStar(const FrameView& frame, double x, double y, double amplitude) noexcept {
  const double cx = x - frame.originX;
  const double cy = y - frame.originY;
  // trunc(c) + 29 >= 0 and trunc(c) - 30 <= size - 1; written so that NaN fails.
  if (!(cx > -kStampHalfWindow && cx < frame.width + kStampHalfWindow)) return;
  if (!(cy > -kStampHalfWindow && cy < frame.height + kStampHalfWindow)) return;
  const int32_t ix = static_cast<int32_t>(cx);
  const int32_t iy = static_cast<int32_t>(cy);

  for (int32_t r = iy - kStampHalfWindow; r < iy + kStampHalfWindow; ++r) {
    if (r < 0 || r >= frame.height) continue;
    const double dy = r - cy;
    uint16_t* row = frame.pixels + static_cast<int64_t>(r) * frame.width;
    for (int32_t c = ix - kStampHalfWindow; c < ix + kStampHalfWindow; ++c) {
      if (c < 0 || c >= frame.width) continue;
      const double dx = c - cx;
      const double v = amplitude * std::exp(-(dx * dx + dy * dy) * kProfileInvTwoSigmaSq);
      row[c] = static_cast<uint16_t>(row[c] + static_cast<int32_t>(v));
    }
  }
}

double SinusoidOffset(int64_t nowMs) noexcept {
  const int64_t t = nowMs % kSinusoidPeriodMs;
  return kSinusoidAmplitudePx * std::sin(static_cast<double>(t) * kSecondsPerMs * kSinusoidRatePerSecond);
}

double AdvanceGuideErrors(int32_t mode, int64_t nowMs, uint32_t& rngState, double& driftX,
                          double& driftY) noexcept {
  const double sine = SinusoidOffset(nowMs);
  const double stepX = (NextRandom15(rngState) - kRandomStepOffset) * kRandomStepScale;
  const double stepY = (NextRandom15(rngState) - kRandomStepOffset) * kRandomStepScale;
  const bool walks = mode == GuideErrorsRandom || mode == GuideErrorsBoth;
  const bool sways = mode == GuideErrorsSinusoidal || mode == GuideErrorsBoth;
  if (walks) {
    driftX += stepX;
    driftY += stepY;
  }
  return sways ? sine : 0.0;
}

void StampStarField(const FrameView& frame, double offsetX, double driftX, double driftY) noexcept {
  for (const Star& star : kStars) {
    StampStar(frame, (offsetX + driftX) + star.baseX, driftY + star.baseY, star.amplitude);
  }
}

void ApplyGuideMove(double& driftX, double& driftY, int32_t amountX, int32_t amountY) noexcept {
  driftX += amountX * kGuidePxPerUnitX;
  driftY += amountY * kGuidePxPerUnitY;
}

}  // namespace ccdsim
