// NEON noise fill. Every aarch64 CPU has NEON, so this path needs no check and
// is the one the module takes there.
#include "imaging/noise_paths.h"

#if CCDSIM_NOISE_NEON

#include <arm_neon.h>

#include <array>
#include <cstring>

#include "imaging/lcg_jump.h"

namespace ccdsim {
namespace {

// The lanes hold twice the state: y = 2x steps as y -> A*y + 2C, since bit 31
// of x never reaches the lower bits. The noise value, bits 26..30 of x, is then
// the top five bits of y's upper 16-bit half.
constexpr uint32_t Doubled(uint32_t x) noexcept { return 2u * x; }
constexpr int kHalfShift = 16 - 5;
constexpr uint16_t NoiseFromDoubled(uint32_t y) noexcept { return static_cast<uint16_t>((y >> 16) >> kHalfShift); }
static_assert(NoiseFromDoubled(Doubled(0xFFFFFFFFu)) == NoiseFromState(0xFFFFFFFFu) &&
              NoiseFromDoubled(Doubled(0x7FFFFFFFu)) == NoiseFromState(0x7FFFFFFFu) &&
              NoiseFromDoubled(Doubled(1u << 26)) == NoiseFromState(1u << 26) &&
              NoiseFromDoubled(Doubled((1u << 26) - 1u)) == NoiseFromState((1u << 26) - 1u));

// 8 registers of 4 lanes, register v lane l holding pixel 4v + l: unzipping the
// upper halves of registers 2p and 2p+1 gives pixels 8p..8p+7 in order. Eight
// independent chains cover a multiply-accumulate's latency on the Cortex-A7x
// cores; the lanes and two constants use 10 of the 32 vector registers.
constexpr int kNeonRegisters = 8;
constexpr int kNeonWidth = 4;
constexpr int32_t kNeonBlock = kNeonRegisters * kNeonWidth;

// Lane j of a block starts (j + 1) draws past the block's start.
constexpr auto kNeonStarts = LcgPowersFromOne<kNeonBlock>();

constexpr std::array<uint32_t, kNeonBlock> StartMuls() noexcept {
  std::array<uint32_t, kNeonBlock> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kNeonStarts[i].mul;
  return out;
}

constexpr std::array<uint32_t, kNeonBlock> StartDoubledAdds() noexcept {
  std::array<uint32_t, kNeonBlock> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = Doubled(kNeonStarts[i].add);
  return out;
}

alignas(16) constexpr auto kNeonStartMuls = StartMuls();
alignas(16) constexpr auto kNeonStartAdds = StartDoubledAdds();
constexpr LcgMap kNeonStride = LcgPower(kNeonBlock);

// Little-endian lanes: the upper half of 32-bit lane l is 16-bit lane 2l + 1.
inline void StoreNeonBlock(uint16_t* out, const uint32x4_t* lanes) noexcept {
#pragma GCC unroll 4
  for (int p = 0; p < kNeonRegisters / 2; ++p) {
    const uint16x8_t upper =
        vuzp2q_u16(vreinterpretq_u16_u32(lanes[2 * p]), vreinterpretq_u16_u32(lanes[2 * p + 1]));
    vst1q_u16(out + 8 * p, vshrq_n_u16(upper, kHalfShift));
  }
}

}  // namespace

void FillNoiseNeon(uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  uint32x4_t lanes[kNeonRegisters];
  const uint32x4_t s = vdupq_n_u32(Doubled(start));
#pragma GCC unroll 8
  for (int v = 0; v < kNeonRegisters; ++v) {
    lanes[v] = vmlaq_u32(vld1q_u32(kNeonStartAdds.data() + kNeonWidth * v), s,
                         vld1q_u32(kNeonStartMuls.data() + kNeonWidth * v));
  }
  const uint32x4_t strideMul = vdupq_n_u32(kNeonStride.mul);
  const uint32x4_t strideAdd = vdupq_n_u32(Doubled(kNeonStride.add));

  uint16_t* out = first;
  int32_t left = count;
  for (; left >= kNeonBlock; left -= kNeonBlock, out += kNeonBlock) {
    StoreNeonBlock(out, lanes);
#pragma GCC unroll 8
    for (int v = 0; v < kNeonRegisters; ++v) lanes[v] = vmlaq_u32(strideAdd, lanes[v], strideMul);
  }
  if (left > 0) {
    uint16_t tail[kNeonBlock];
    StoreNeonBlock(tail, lanes);
    std::memcpy(out, tail, sizeof(uint16_t) * static_cast<size_t>(left));
  }
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

}  // namespace ccdsim

#endif
