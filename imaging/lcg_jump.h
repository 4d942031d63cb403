// Jumping the generator ahead: k steps of x -> a*x + c (mod 2^32) are one
// affine map x -> A_k*x + C_k, with A_k = a^k and C_k = c*(1 + a + ... + a^(k-1)).
#ifndef CCDSIM_IMAGING_LCG_JUMP_H
#define CCDSIM_IMAGING_LCG_JUMP_H

#include <array>
#include <cstdint>

#include "imaging/noise.h"
#include "runtime/random.h"

namespace ccdsim {

struct LcgMap {
  uint32_t mul;
  uint32_t add;

  constexpr uint32_t operator()(uint32_t x) const noexcept { return mul * x + add; }
};

inline constexpr LcgMap kLcgIdentity{1u, 0u};
inline constexpr LcgMap kLcgStep{kLcgMultiplier, kLcgIncrement};

// first, then second: x -> second(first(x)).
constexpr LcgMap ThenApply(LcgMap first, LcgMap second) noexcept {
  return {second.mul * first.mul, second.mul * first.add + second.add};
}

// The k-step map by repeated squaring: at most 32 squarings for any k.
constexpr LcgMap LcgPower(uint32_t k) noexcept {
  LcgMap result = kLcgIdentity;
  LcgMap square = kLcgStep;
  for (; k != 0; k >>= 1) {
    if ((k & 1u) != 0) result = ThenApply(result, square);
    square = ThenApply(square, square);
  }
  return result;
}

// The state after `steps` draws from `state`.
constexpr uint32_t JumpLcg(uint32_t state, uint32_t steps) noexcept { return LcgPower(steps)(state); }

// The maps for 1..N steps: lane j of a block starts at state (j + 1) past the
// block's start, since pixel j shows the state after its own draw.
template <uint32_t N>
constexpr std::array<LcgMap, N> LcgPowersFromOne() noexcept {
  std::array<LcgMap, N> maps{};
  LcgMap m = kLcgStep;
  for (uint32_t j = 0; j < N; ++j) {
    maps[j] = m;
    m = ThenApply(m, kLcgStep);
  }
  return maps;
}

// Noise value from the state after a draw: Random15() >> kNoiseShift, which is
// bits 26..30 of the state.
constexpr uint16_t NoiseFromState(uint32_t state) noexcept {
  return static_cast<uint16_t>(((state >> 16) & 0x7FFFu) >> kNoiseShift);
}

}  // namespace ccdsim

#endif
