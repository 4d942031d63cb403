// The noise fill's implementations, one per instruction set, for FillNoise's
// dispatch and for tests and benchmarks that force one. Internal to the core.
#ifndef CCDSIM_IMAGING_NOISE_PATHS_H
#define CCDSIM_IMAGING_NOISE_PATHS_H

#include <cstdint>

namespace ccdsim {

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define CCDSIM_NOISE_X86 1
#else
#define CCDSIM_NOISE_X86 0
#endif

// gcc cannot align the stack to 32 bytes on Windows, so spilled AVX registers
// could fault there; such builds keep to SSE4.1 (and leave out AVX-512 too).
#if CCDSIM_NOISE_X86 && !(defined(_WIN32) && !defined(__clang__))
#define CCDSIM_NOISE_AVX2 1
#else
#define CCDSIM_NOISE_AVX2 0
#endif

// 64-bit ARM always has NEON; its fill assumes little-endian lanes.
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CCDSIM_NOISE_NEON 1
#else
#define CCDSIM_NOISE_NEON 0
#endif

enum class NoisePath : int32_t {
  Portable = 0,  // plain C++, any architecture
  Sse41 = 1,     // 48 lanes in SSE4.1 registers
  Avx2 = 2,      // 64 lanes in AVX2 registers
  Vex128 = 3,    // the same 48 lanes VEX-encoded, on AVX2 CPUs
  Avx512 = 4,    // 128 lanes in AVX-512 (F and BW) registers, masked ends
  Neon = 8,      // 32 lanes in NEON registers, every aarch64 CPU (ARM paths from 8 up)
};

inline constexpr NoisePath kAllNoisePaths[] = {NoisePath::Portable, NoisePath::Sse41, NoisePath::Avx2,
                                               NoisePath::Vex128, NoisePath::Avx512, NoisePath::Neon};

const char* NoisePathName(NoisePath path) noexcept;

// True when this build has code for the path, whatever the CPU.
constexpr bool NoisePathBuilt(NoisePath path) noexcept {
  switch (path) {
    case NoisePath::Portable: return true;
    case NoisePath::Sse41: return CCDSIM_NOISE_X86 == 1;
    case NoisePath::Avx2: return CCDSIM_NOISE_AVX2 == 1;
    case NoisePath::Vex128: return CCDSIM_NOISE_X86 == 1;
    case NoisePath::Neon: return CCDSIM_NOISE_NEON == 1;
    case NoisePath::Avx512: return CCDSIM_NOISE_AVX2 == 1;
  }
  return false;
}

// True when this build has the path and this CPU (and OS) can run it.
bool NoisePathAvailable(NoisePath path) noexcept;

// What this CPU (and OS) can run, read from the CPU on every call.
struct CpuTraits {
  bool avx512;  // the 512-bit path can run
  bool avx2;    // the 256-bit path can run
  bool vex128;  // the VEX-encoded 128-bit path can run
  bool sse41;   // the SSE4.1 path can run
  bool neon = false;  // the NEON path can run: every aarch64 CPU
};

CpuTraits ThisCpu() noexcept;

// The paths a camera object times against each other, widest first.
inline constexpr int32_t kMaxNoiseCandidates = 4;
struct NoiseCandidates {
  NoisePath paths[kMaxNoiseCandidates];
  int32_t count;
};

// Every vector path the CPU can run, except SSE4.1 where the same code runs
// VEX-encoded; portable only when there is nothing else. No CPU kind or vendor
// is named: which of these is fastest is measured where the module runs.
NoiseCandidates CandidatesFor(const CpuTraits& cpu) noexcept;

// Fills count pixels from `first` with noise drawn from rngState, leaving
// rngState as count draws later. An unavailable path falls back to Portable.
void FillNoiseWith(NoisePath path, uint16_t* first, int32_t count, uint32_t& rngState) noexcept;

// The paths themselves; count > 0. The x86 ones exist only where CCDSIM_NOISE_X86
// and must only be called when NoisePathAvailable says so.
void FillNoisePortable(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
#if CCDSIM_NOISE_X86
bool CpuHasSse41() noexcept;
bool CpuHasAvx2() noexcept;
bool CpuHasVex128() noexcept;
bool CpuHasAvx512() noexcept;
void FillNoiseSse41(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
void FillNoiseAvx2(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
void FillNoiseVex128(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
void FillNoiseAvx512(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
#endif
#if CCDSIM_NOISE_NEON
void FillNoiseNeon(uint16_t* first, int32_t count, uint32_t& rngState) noexcept;
#endif

}  // namespace ccdsim

#endif
