// The noise floor: one generator draw per pixel when noise is on.
#ifndef CCDSIM_IMAGING_NOISE_H
#define CCDSIM_IMAGING_NOISE_H

#include <cstdint>

namespace ccdsim {

// Noise values keep the top 5 of the generator's 15 bits: 0..31.
inline constexpr int kNoiseShift = 10;

enum class NoisePath : int32_t;

// Fills count pixels from `first`: with noise on, each takes Random15() >> 10
// drawn from `rngState` on `path`; otherwise 0 and no draw.
void FillNoise(NoisePath path, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
