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
// Entry j maps the call's start state to the state after j + 1 draws, so lane 0 begins one draw in
// and lane 7 eight draws in.
constexpr std::array<LcgMap, kPortableLanes> kPortableLaneStarts = LcgPowersFromOne<kPortableLanes>();
// Eight steps in one map: each lane serves every eighth pixel and must skip the draws that belong
// to the other seven.
constexpr LcgMap kPortableStride = LcgPower(kPortableLanes);

}  // namespace

// Gives the same pixels and final state as drawing one by one. Callers must pass a count that is
// not negative, because it is converted to an unsigned number of steps at the end; FillNoiseWith
// ensures this.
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
  // After the last full block the lanes already hold the states for the next eight pixels, so the
  // tail just reads them. For a count of 20, two blocks fill 16 pixels and lanes 0 to 3 supply the
  // last four.
  for (int32_t j = 0; i + j < count; ++j) first[i + j] = NoiseFromState(lanes[j]);
  // The lanes have run past the final pixel, so the state to hand back is computed from the start:
  // exactly `count` draws on, whatever the tail length.
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

const char* NoisePathName(NoisePath path) noexcept {
  switch (path) {
    case NoisePath::Portable: return "portable";
    case NoisePath::Sse41: return "sse4.1";
    case NoisePath::Avx2: return "avx2";
    case NoisePath::Vex128: return "vex128";
    case NoisePath::Neon: return "neon";
    case NoisePath::Avx512: return "avx512";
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
    case NoisePath::Avx512: return CpuHasAvx512();
#else
    case NoisePath::Sse41:
    case NoisePath::Avx2:
    case NoisePath::Vex128:
    case NoisePath::Avx512: return false;
#endif
    case NoisePath::Neon: return CCDSIM_NOISE_NEON == 1;
  }
  // Reached only for a value that matches no enumerator.
  return false;
}

CpuTraits ThisCpu() noexcept {
#if CCDSIM_NOISE_X86
  return {CpuHasAvx512(), CpuHasAvx2(), CpuHasVex128(), CpuHasSse41()};
#else
  return {false, false, false, false, CCDSIM_NOISE_NEON == 1};
#endif
}

// Lists the paths worth timing on this CPU, at most three and at least one. Portable enters only
// when no vector path is present.
NoiseCandidates CandidatesFor(const CpuTraits& cpu) noexcept {
  NoiseCandidates c{{}, 0};
  // Nothing else runs where NEON does, so there is nothing to time.
  if (cpu.neon) return {{NoisePath::Neon}, 1};
  if (cpu.avx512) c.paths[c.count++] = NoisePath::Avx512;
  if (cpu.avx2) c.paths[c.count++] = NoisePath::Avx2;
  // Vex128 takes the place of Sse41 when both are present, so the two are never listed together.
  if (cpu.vex128) {
    c.paths[c.count++] = NoisePath::Vex128;
  } else if (cpu.sse41) {
    c.paths[c.count++] = NoisePath::Sse41;
  }
  if (c.count == 0) c.paths[c.count++] = NoisePath::Portable;
  return c;
}

// The CPU is tested again here, so a path it lacks falls through to the portable fill instead of
// running unsupported instructions. The choice affects speed, not the pixels or the final state.
void FillNoiseWith(NoisePath path, uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  if (count <= 0) return;
#if CCDSIM_NOISE_NEON
  if (path == NoisePath::Neon) return FillNoiseNeon(first, count, rngState);
#endif
#if CCDSIM_NOISE_X86
  if (path == NoisePath::Avx512 && CpuHasAvx512()) return FillNoiseAvx512(first, count, rngState);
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
    // With noise off the generator state stays as it was, so later draws do not depend on how many
    // pixels were cleared.
    std::memset(first, 0, sizeof(uint16_t) * static_cast<size_t>(count));
    return;
  }
  FillNoiseWith(path, first, count, rngState);
}

}  // namespace ccdsim
