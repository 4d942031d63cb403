// Gaussian stars and the guide-error model. Built with -ffp-contract=off: a
// fused multiply-add would change the rounding of d^2 and so a pixel.
#include "imaging/star_field.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
#include "imaging/star_rows.h"
#include "runtime/random.h"

namespace ccdsim {

namespace {

// Pixels farther from the centre than the cut radius get a value below 1 in
// any rounding, so truncation adds 0 there and they are skipped:
//   |amplitude| * exp(-d^2/18) < 1  <=>  d^2 > 18 * ln|amplitude|.
// The margin of 1 px^2 lowers the value at the cut to exp(-1/18) = 0.946, far
// beyond the ~1e-13 relative error of d^2, the logarithm and exp().
constexpr double kProfileTwoSigmaSq = 18.0;
constexpr double kCutMarginPxSq = 1.0;

// Inside the cut a pixel's value is first estimated from the separable product
// |amplitude| * exp(-dy^2/18) * exp(-dx^2/18), one exp() per row and column.
// The estimate and the direct formula both lie within a relative 2^-40 of the
// exact value (a few roundings each, and any exp() within 2^12 ulp), so when
// the estimate is farther than |amplitude| * 2^-32 from every integer both
// truncate alike; otherwise the pixel takes the direct formula.
constexpr double kEstimateTolerance = 0x1p-32;

// Amplitudes whose values cannot be added as 32-bit integers stamp nothing.
constexpr double kMaxAmplitude = 0x1p31;

// Widest (and tallest) cut, from the largest amplitude: 18 * ln(2^31) + 1 < 400, radius < 20.
constexpr int32_t kMaxCutColumns = 2 * 20 + 1;

}  // namespace

double StarCutRadiusSq(double amplitude) noexcept {
  const double magnitude = std::fabs(amplitude);
  if (!(magnitude >= 1.0 && magnitude < kMaxAmplitude)) return -1.0;
  return kProfileTwoSigmaSq * std::log(magnitude) + kCutMarginPxSq;
}

void StampStar(const FrameView& frame, double x, double y, double amplitude, StarRows rows) noexcept {
  const double cx = x - frame.originX;
  const double cy = y - frame.originY;
  // trunc(c) + 29 >= 0 and trunc(c) - 30 <= size - 1; written so that NaN fails.
  if (!(cx > -kStampHalfWindow && cx < frame.width + kStampHalfWindow)) return;
  if (!(cy > -kStampHalfWindow && cy < frame.height + kStampHalfWindow)) return;
  const double cutSq = StarCutRadiusSq(amplitude);
  if (cutSq < 0.0) return;  // |amplitude| < 1 adds 0 everywhere

  const int32_t ix = static_cast<int32_t>(cx);
  const int32_t iy = static_cast<int32_t>(cy);
  const double magnitude = std::fabs(amplitude);
  const int32_t sign = amplitude < 0.0 ? -1 : 1;
  const double tolerance = magnitude * kEstimateTolerance;
  const double cut = std::sqrt(cutSq);

  // Columns and rows of the window, the subframe and the cut's bounding box;
  // cx and cy are bounded above, so the conversions are safe.
  const int32_t cFirst = std::max({ix - kStampHalfWindow, 0, static_cast<int32_t>(std::ceil(cx - cut))});
  const int32_t cLast = std::min({ix + kStampHalfWindow - 1, frame.width - 1,
                                  static_cast<int32_t>(std::floor(cx + cut))});
  const int32_t rFirst = std::max({iy - kStampHalfWindow, 0, static_cast<int32_t>(std::ceil(cy - cut))});
  const int32_t rLast = std::min({iy + kStampHalfWindow - 1, frame.height - 1,
                                  static_cast<int32_t>(std::floor(cy + cut))});
  if (cFirst > cLast || rFirst > rLast || cLast - cFirst >= kMaxCutColumns || rLast - rFirst >= kMaxCutColumns) return;

  // Every row runs the columns of the cut's bounding box: a pixel there beyond
  // the cut takes the same value as in the reference, 0, so no row needs bounds
  // of its own, and the loop's trip count stays the same for the branch predictor.
  const int32_t columns = cLast - cFirst + 1;
  double columnFactor[kMaxCutColumns];
  for (int32_t k = 0; k < columns; ++k) {
    const double dx = (cFirst + k) - cx;
    columnFactor[k] = std::exp(-(dx * dx) * kProfileInvTwoSigmaSq);
  }
  double rowScale[kMaxCutColumns];
  for (int32_t r = 0; r <= rLast - rFirst; ++r) {
    const double dy = (rFirst + r) - cy;
    rowScale[r] = magnitude * std::exp(-(dy * dy) * kProfileInvTwoSigmaSq);
  }

  const StarRowsJob job{frame.pixels + static_cast<int64_t>(rFirst) * frame.width + cFirst,
                        frame.width,
                        rLast - rFirst + 1,
                        columns,
                        columnFactor,
                        rowScale,
                        cFirst,
                        rFirst,
                        cx,
                        cy,
                        magnitude,
                        tolerance,
                        sign};
#if CCDSIM_NOISE_AVX2
  if (rows == StarRows::Avx512 && CpuHasStarRowsAvx512()) return AddStarRowsAvx512(job);
#else
  (void)rows;
#endif
  AddStarRowsBaseline(job);
}

void AddStarRowsBaseline(const StarRowsJob& job) noexcept {
  const int32_t columns = job.columns;
  for (int32_t r = 0; r < job.rows; ++r) {
    const double dy = (job.rFirst + r) - job.cy;
    const double rowScale = job.rowScale[r];
    uint16_t* const row = job.first + static_cast<int64_t>(r) * job.stride;
    int32_t k = 0;
#if defined(__SSE2__)
    // Four pixels at a time, with the same roundings and tests as below; the
    // values are added as words, since only their low 16 bits reach a pixel.
    const __m128d scale = _mm_set1_pd(rowScale);
    const __m128d low = _mm_set1_pd(job.tolerance);
    const __m128d high = _mm_set1_pd(1.0 - job.tolerance);
    const __m128i negate = _mm_set1_epi32(job.sign < 0 ? -1 : 0);
    for (; k + 4 <= columns; k += 4) {
      const __m128d e0 = _mm_mul_pd(scale, _mm_loadu_pd(job.columnFactor + k));
      const __m128d e1 = _mm_mul_pd(scale, _mm_loadu_pd(job.columnFactor + k + 2));
      const __m128i t0 = _mm_cvttpd_epi32(e0);
      const __m128i t1 = _mm_cvttpd_epi32(e1);
      const __m128d f0 = _mm_sub_pd(e0, _mm_cvtepi32_pd(t0));
      const __m128d f1 = _mm_sub_pd(e1, _mm_cvtepi32_pd(t1));
      const int near0 = _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(f0, low), _mm_cmpgt_pd(f0, high)));
      const int near1 = _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(f1, low), _mm_cmpgt_pd(f1, high)));
      __m128i values = _mm_unpacklo_epi64(t0, t1);
      if ((near0 | near1) != 0) {
        alignas(16) int32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), values);
        const int near = near0 | (near1 << 2);
        for (int i = 0; i < 4; ++i) {
          if ((near & (1 << i)) != 0) v[i] = DirectStarValue(job.magnitude, (job.cFirst + k + i) - job.cx, dy);
        }
        values = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
      }
      values = _mm_sub_epi32(_mm_xor_si128(values, negate), negate);  // times sign
      // The low word of each value, in order: the sum wraps modulo 65536.
      values = _mm_shufflehi_epi16(_mm_shufflelo_epi16(values, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
      values = _mm_shuffle_epi32(values, _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i pixels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + k), _mm_add_epi16(pixels, values));
    }
#endif
    for (; k < columns; ++k) {
      const double estimate = rowScale * job.columnFactor[k];
      int32_t value = static_cast<int32_t>(estimate);
      const double fraction = estimate - value;
      if (fraction < job.tolerance || fraction > 1.0 - job.tolerance) {
        value = DirectStarValue(job.magnitude, (job.cFirst + k) - job.cx, dy);
      }
      // Unsigned: the sum wraps modulo 65536 even for the largest values.
      row[k] = static_cast<uint16_t>(row[k] + static_cast<uint32_t>(job.sign * value));
    }
  }
}

StarRows StarRowsFor(NoisePath noise) noexcept {
#if CCDSIM_NOISE_AVX2
  if (noise == NoisePath::Avx512 && CpuHasStarRowsAvx512()) return StarRows::Avx512;
#else
  (void)noise;
#endif
  return StarRows::Baseline;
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

void StampStarField(const FrameView& frame, double offsetX, double driftX, double driftY, StarRows rows) noexcept {
  for (const Star& star : kStars) {
    StampStar(frame, (offsetX + driftX) + star.baseX, driftY + star.baseY, star.amplitude, rows);
  }
}

void ApplyGuideMove(double& driftX, double& driftY, int32_t amountX, int32_t amountY) noexcept {
  driftX += amountX * kGuidePxPerUnitX;
  driftY += amountY * kGuidePxPerUnitY;
}

}  // namespace ccdsim
