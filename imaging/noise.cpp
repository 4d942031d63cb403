// Noise floor fill: independent generator lanes jumped ahead from the call's
// start state, so the draws need not wait on each other; the bits are exactly
// those of one Random15() per pixel.
#include "imaging/noise.h"

#include <array>
#include <cstring>

#include "imaging/lcg_jump.h"
#include "imaging/noise_paths.h"

namespace ccdsim {
namespace {

// Eight scalar lanes give the multiplier something to overlap on any CPU.
constexpr int32_t kPortableLanes = 8;
constexpr std::array<LcgMap, kPortableLanes> kPortableLaneStarts = LcgPowersFromOne<kPortableLanes>();
constexpr LcgMap kPortableStride = LcgPower(kPortableLanes);

}  // namespace

void FillNoisePortable(uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  // lanes[j] is the state after the draw of pixel i + j.
  uint32_t lanes[kPortableLanes];
  for (size_t j = 0; j < kPortableLaneStarts.size(); ++j) lanes[j] = kPortableLaneStarts[j](start);
  int32_t i = 0;
  for (; i + kPortableLanes <= count; i += kPortableLanes) {
#pragma GCC unroll 8
    for (int32_t j = 0; j < kPortableLanes; ++j) {
      first[i + j] = NoiseFromState(lanes[j]);
      lanes[j] = kPortableStride(lanes[j]);
    }
  }
  for (int32_t j = 0; i + j < count; ++j) first[i + j] = NoiseFromState(lanes[j]);
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

const char* NoisePathName(NoisePath path) noexcept {
  switch (path) {
    case NoisePath::Portable: return "portable";
    case NoisePath::Sse41: return "sse4.1";
    case NoisePath::Avx2: return "avx2";
    case NoisePath::Vex128: return "vex128";
    case NoisePath::Neon: return "neon";
  }
  return "unknown";
}

bool NoisePathAvailable(NoisePath path) noexcept {
  switch (path) {
    case NoisePath::Portable: return true;
#if CCDSIM_NOISE_X86
    case NoisePath::Sse41: return CpuHasSse41();
    case NoisePath::Avx2: return CpuHasAvx2();
    case NoisePath::Vex128: return CpuHasVex128();
#else
    case NoisePath::Sse41:
    case NoisePath::Avx2:
    case NoisePath::Vex128: return false;
#endif
    case NoisePath::Neon: return CCDSIM_NOISE_NEON == 1;
  }
  return false;
}

CpuTraits ThisCpu() noexcept {
#if CCDSIM_NOISE_X86
  return {CpuIsIntel(), CpuHasAvx2(), CpuHasVex128(), CpuHasSse41()};
#else
  return {false, false, false, false};
#endif
}

NoisePath ChooseNoisePath(const CpuTraits& cpu) noexcept {
  if (cpu.avx2 && !cpu.intel) return NoisePath::Avx2;
  if (cpu.vex128) return NoisePath::Vex128;
  if (cpu.sse41) return NoisePath::Sse41;
  return NoisePath::Portable;
}

NoisePath BestNoisePath() noexcept {
#if CCDSIM_NOISE_NEON
  return NoisePath::Neon;
#else
  return ChooseNoisePath(ThisCpu());
#endif
}

void FillNoiseWith(NoisePath path, uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  if (count <= 0) return;
#if CCDSIM_NOISE_NEON
  if (path == NoisePath::Neon) return FillNoiseNeon(first, count, rngState);
#endif
#if CCDSIM_NOISE_X86
  if (path == NoisePath::Avx2 && CpuHasAvx2()) return FillNoiseAvx2(first, count, rngState);
  if (path == NoisePath::Sse41 && CpuHasSse41()) return FillNoiseSse41(first, count, rngState);
  if (path == NoisePath::Vex128 && CpuHasVex128()) return FillNoiseVex128(first, count, rngState);
#else
  (void)path;
#endif
  FillNoisePortable(first, count, rngState);
}

void FillNoise(NoisePath path, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept {
  if (count <= 0) return;
  if (!noiseOn) {
    std::memset(first, 0, sizeof(uint16_t) * static_cast<size_t>(count));
    return;
  }
  FillNoiseWith(path, first, count, rngState);
}

}  // namespace ccdsim
