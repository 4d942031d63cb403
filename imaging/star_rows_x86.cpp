// A star's rows eight pixels at a time in AVX-512, with the same roundings and
// tests as the baseline loop; masked loads and stores take each row's end, so
// nothing beyond the row's columns is touched.
#include "imaging/star_rows.h"

#if CCDSIM_NOISE_AVX2

#include <immintrin.h>

#include "imaging/vector_target.h"

namespace ccdsim {
namespace {

constexpr int32_t kLanes = 8;

// gcc 12's plain conversions warn of their own undefined operand; with every
// lane kept, the zero-masked forms compile to the same instructions.
constexpr __mmask8 kAllLanes = 0xFF;

constexpr __mmask8 FirstLanes(int32_t n) noexcept {
  return n >= kLanes ? kAllLanes : static_cast<__mmask8>((1u << n) - 1u);
}

}  // namespace

bool CpuHasStarRowsAvx512() noexcept {
  __builtin_cpu_init();
  return CpuHasAvx512() && __builtin_cpu_supports("avx512vl");
}

CCDSIM_VECTOR_ENTRY CCDSIM_ZMM_FRAME __attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void AddStarRowsAvx512(
    const StarRowsJob& job) noexcept {
  const __m512d low = _mm512_set1_pd(job.tolerance);
  const __m512d high = _mm512_set1_pd(1.0 - job.tolerance);
  const __m256i negate = _mm256_set1_epi32(job.sign < 0 ? -1 : 0);
  for (int32_t r = 0; r < job.rows; ++r) {
    const __m512d scale = _mm512_set1_pd(job.rowScale[r]);
    uint16_t* const row = job.first + static_cast<int64_t>(r) * job.stride;
    for (int32_t k = 0; k < job.columns; k += kLanes) {
      const __mmask8 lanes = FirstLanes(job.columns - k);
      const __m512d estimate = _mm512_mul_pd(scale, _mm512_maskz_loadu_pd(lanes, job.columnFactor + k));
      __m256i values = _mm512_maskz_cvttpd_epi32(kAllLanes, estimate);
      const __m512d fraction = _mm512_sub_pd(estimate, _mm512_maskz_cvtepi32_pd(kAllLanes, values));
      const __mmask8 near = static_cast<__mmask8>(
          (_mm512_cmp_pd_mask(fraction, low, _CMP_LT_OS) | _mm512_cmp_pd_mask(fraction, high, _CMP_GT_OS)) & lanes);
      if (near != 0) {
        alignas(32) int32_t v[kLanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(v), values);
        const double dy = (job.rFirst + r) - job.cy;
        for (int32_t i = 0; i < kLanes; ++i) {
          if ((near & (1u << i)) != 0) v[i] = DirectStarValue(job.magnitude, (job.cFirst + k + i) - job.cx, dy);
        }
        values = _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
      }
      values = _mm256_sub_epi32(_mm256_xor_si256(values, negate), negate);  // times sign
      // The low word of each value: the sum wraps modulo 65536.
      const __m128i words = _mm256_cvtepi32_epi16(values);
      const __m128i pixels = _mm_maskz_loadu_epi16(lanes, row + k);
      _mm_mask_storeu_epi16(row + k, lanes, _mm_add_epi16(pixels, words));
    }
  }
}

}  // namespace ccdsim

#endif
