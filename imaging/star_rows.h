// Adding one star's rows to the frame, for StampStar: the baseline loop and an
// AVX-512 one, which give the same bits. Internal to the core.
#ifndef CCDSIM_IMAGING_STAR_ROWS_H
#define CCDSIM_IMAGING_STAR_ROWS_H

#include <cmath>
#include <cstdint>

#include "imaging/noise_paths.h"
#include "imaging/star_field.h"

namespace ccdsim {

// What a star's rows share. Row r of the job is frame row rFirst + r, its
// columns cFirst .. cFirst + columns - 1; a pixel's value is first estimated
// as rowScale[r] * columnFactor[k], and takes the direct formula when that
// estimate lies within `tolerance` of an integer.
struct StarRowsJob {
  uint16_t* first;  // pixel (cFirst, rFirst)
  int32_t stride;   // pixels from one row to the next
  int32_t rows;
  int32_t columns;
  const double* columnFactor;  // exp(-dx^2/18) for each column
  const double* rowScale;      // magnitude * exp(-dy^2/18) for each row
  int32_t cFirst;
  int32_t rFirst;
  double cx;  // the centre, in subframe pixels
  double cy;
  double magnitude;
  double tolerance;
  int32_t sign;  // of the amplitude
};

// The value the straightforward loop adds, as a magnitude.
inline int32_t DirectStarValue(double magnitude, double dx, double dy) noexcept {
  return static_cast<int32_t>(magnitude * std::exp(-(dx * dx + dy * dy) * kProfileInvTwoSigmaSq));
}

// Both need rows and columns above 0; the AVX-512 one runs only where
// CpuHasStarRowsAvx512 says so.
void AddStarRowsBaseline(const StarRowsJob& job) noexcept;
#if CCDSIM_NOISE_AVX2
bool CpuHasStarRowsAvx512() noexcept;
void AddStarRowsAvx512(const StarRowsJob& job) noexcept;
#endif

}  // namespace ccdsim

#endif
