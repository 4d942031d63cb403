// The simulation's one source of randomness: the 15-bit linear congruential
// generator, with one state per calling thread starting at 1.
#ifndef CCDSIM_RUNTIME_RANDOM_H
#define CCDSIM_RUNTIME_RANDOM_H

#include <cstdint>

namespace ccdsim {

inline constexpr uint32_t kLcgMultiplier = 214013u;
inline constexpr uint32_t kLcgIncrement = 2531011u;
inline constexpr uint32_t kLcgSeed = 1u;

// One step of the generator over an explicit state: hot loops keep the state
// in a local and store it back once.
constexpr int32_t NextRandom15(uint32_t& state) noexcept {
  state = state * kLcgMultiplier + kLcgIncrement;
  return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// The calling thread's generator state, read and written back.
uint32_t ThreadRandomState() noexcept;
void SetThreadRandomState(uint32_t state) noexcept;

// 0..32767 from the calling thread's sequence.
int32_t Random15() noexcept;

}  // namespace ccdsim

#endif
