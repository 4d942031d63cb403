// The five-star field and its guide-error model. Positions are sensor pixels,
// integer coordinates at pixel centres.
#ifndef CCDSIM_IMAGING_STAR_FIELD_H
#define CCDSIM_IMAGING_STAR_FIELD_H

#include <cstdint>

#include "imaging/frame.h"

namespace ccdsim {

struct Star {
  double baseX;      // sensor column
  double baseY;      // sensor row
  double amplitude;  // peak value added at the centre
};

// The field, in stamping order.
inline constexpr Star kStars[] = {
    {256.0, 128.0, 32.0},  {512.0, 128.0, 64.0},   {384.0, 256.0, 512.0},
    {256.0, 384.0, 1024.0}, {512.0, 384.0, 2048.0},
};

// Guide-error and profile constants.
inline constexpr double kSinusoidAmplitudePx = 3.0;
inline constexpr int64_t kSinusoidPeriodMs = 240000;
// 2*pi/240 rad/s as the single-precision value the model was defined with.
inline constexpr double kSinusoidRatePerSecond = static_cast<double>(0.02617994f);
inline constexpr double kSecondsPerMs = 0.001;
inline constexpr int32_t kRandomStepOffset = 8191;  // not the midpoint: the walk drifts
inline constexpr double kRandomStepScale = 1.0 / 32767.0;
inline constexpr double kProfileInvTwoSigmaSq = 1.0 / 18.0;  // exp(-d^2/18), sigma 3 px
inline constexpr int32_t kStampHalfWindow = 30;  // window rows/cols: centre-30 .. centre+29
inline constexpr double kGuidePxPerUnitX = 0.02;
inline constexpr double kGuidePxPerUnitY = 0.01;

enum class NoisePath : int32_t;

// How a star's rows are added to the frame: every kind gives the same bits.
enum class StarRows : int32_t {
  Baseline = 0,  // four pixels at a time in SSE2 where the compiler targets it
  Avx512 = 1,    // eight at a time in AVX-512 (F, BW and VL)
};

// The rows that go with a noise path: AVX-512 where the noise is drawn in
// AVX-512 and the CPU has VL as well, so that the stars never bring 512-bit
// code to a readout whose measured choice kept away from it; else the baseline.
StarRows StarRowsFor(NoisePath noise) noexcept;

// Adds one star centred at sensor (x, y) to the subframe, wrapping modulo 65536.
// A star whose window cannot meet the subframe is skipped without any
// conversion, so any finite or infinite position is safe. Only pixels in the
// square around the circle of StarCutRadiusSq are touched, those beyond the
// circle by adding 0; an amplitude that is NaN or of magnitude 2^31 or more
// stamps nothing. Rows the CPU cannot add as asked are added as Baseline.
void StampStar(const FrameView& frame, double x, double y, double amplitude,
               StarRows rows = StarRows::Baseline) noexcept;

// Squared distance, px^2, beyond which a star of this amplitude adds 0; negative
// when it adds 0 everywhere (|amplitude| < 1) or stamps nothing.
double StarCutRadiusSq(double amplitude) noexcept;

// The sinusoidal error along x at time `nowMs`, pixels.
double SinusoidOffset(int64_t nowMs) noexcept;

// Advances the model by one light frame: draws the two random steps (always),
// adds them to the drift in the random modes, and returns the x offset.
double AdvanceGuideErrors(int32_t mode, int64_t nowMs, uint32_t& rngState, double& driftX,
                          double& driftY) noexcept;

// Stamps the five stars shifted by (offsetX + driftX, driftY).
void StampStarField(const FrameView& frame, double offsetX, double driftX, double driftY,
                    StarRows rows = StarRows::Baseline) noexcept;

// The host's guide correction.
void ApplyGuideMove(double& driftX, double& driftY, int32_t amountX, int32_t amountY) noexcept;

}  // namespace ccdsim

#endif
