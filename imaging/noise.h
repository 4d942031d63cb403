// The noise floor: one generator draw per pixel when noise is on.
#ifndef CCDSIM_IMAGING_NOISE_H
#define CCDSIM_IMAGING_NOISE_H

#include <cstdint>

namespace ccdsim {

// Noise values keep the top 5 of the generator's 15 bits: 0..31.
inline constexpr int kNoiseShift = 10;

// Fills count pixels from `first`: with noise on, each takes Random15() >> 10
// drawn from `rngState`; otherwise 0 and no draw.
void FillNoise(uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
