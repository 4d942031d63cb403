// SSE4.1 and AVX2 noise fills, compiled through target attributes so that the
// rest of the module assumes only the baseline instruction set.
#include "imaging/noise_paths.h"

#if CCDSIM_NOISE_X86

#include <immintrin.h>

#include <array>
#include <cstring>

#include "imaging/lcg_jump.h"

// 32-bit x86 may enter with a 4-byte aligned stack (Windows); realign before
// vectors are spilled.
#if defined(__i386__)
#define CCDSIM_VECTOR_ENTRY __attribute__((force_align_arg_pointer))
#else
#define CCDSIM_VECTOR_ENTRY
#endif

namespace ccdsim {
namespace {

// A draw's noise value is (state >> kStateShift) & kValueMask.
constexpr int kStateShift = 16 + kNoiseShift;
constexpr uint16_t kValueMask = 0x7FFFu >> kNoiseShift;
static_assert(NoiseFromState(0xFFFFFFFFu) == kValueMask && NoiseFromState(1u << kStateShift) == 1);

// Start maps per lane for a block whose lane i (in register order) holds the
// pixel at offsets[i]: the state (offsets[i] + 1) draws past the block start.
template <size_t N>
constexpr std::array<LcgMap, N> LaneStarts(const std::array<uint32_t, N>& offsets) noexcept {
  std::array<LcgMap, N> maps{};
  for (size_t i = 0; i < N; ++i) maps[i] = LcgPower(offsets[i] + 1);
  return maps;
}

template <size_t N>
constexpr std::array<uint32_t, N> Muls(const std::array<LcgMap, N>& maps) noexcept {
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = maps[i].mul;
  return out;
}

template <size_t N>
constexpr std::array<uint32_t, N> Adds(const std::array<LcgMap, N>& maps) noexcept {
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = maps[i].add;
  return out;
}

// Pixels from the head up to this byte boundary are drawn one at a time, so
// that the vector stores are aligned.
template <size_t Alignment>
int32_t HeadToAlignment(const uint16_t* first, int32_t count) noexcept {
  const uintptr_t misaligned = reinterpret_cast<uintptr_t>(first) % Alignment;
  if (misaligned % sizeof(uint16_t) != 0) return 0;  // cannot align: stores stay unaligned
  const auto head = static_cast<int32_t>(((Alignment - misaligned) % Alignment) / sizeof(uint16_t));
  return head < count ? head : count;
}

uint32_t FillHead(uint16_t* first, int32_t head, uint32_t state) noexcept {
  for (int32_t i = 0; i < head; ++i) {
    state = kLcgStep(state);
    first[i] = NoiseFromState(state);
  }
  return state;
}

// ---- SSE4.1: 8 registers of 4 lanes; a pack of registers 2p and 2p+1 gives
// pixels 8p..8p+7 in order, so register v lane l is pixel 4v + l.
constexpr int kSseRegisters = 8;
constexpr int kSseWidth = 4;
constexpr int32_t kSseBlock = kSseRegisters * kSseWidth;

constexpr std::array<uint32_t, kSseBlock> SseOffsets() noexcept {
  std::array<uint32_t, kSseBlock> offsets{};
  for (uint32_t i = 0; i < kSseBlock; ++i) offsets[i] = i;
  return offsets;
}

constexpr auto kSseStarts = LaneStarts(SseOffsets());
alignas(16) constexpr auto kSseStartMuls = Muls(kSseStarts);
alignas(16) constexpr auto kSseStartAdds = Adds(kSseStarts);
constexpr LcgMap kSseStride = LcgPower(kSseBlock);

// ---- AVX2: 8 registers of 8 lanes. The pack works within 128-bit halves, so
// registers 2p and 2p+1 interleave in groups of four: pixels 16p + 0..3 and
// 16p + 8..11 in register 2p, 16p + 4..7 and 16p + 12..15 in register 2p+1.
constexpr int kAvxRegisters = 8;
constexpr int kAvxWidth = 8;
constexpr int32_t kAvxBlock = kAvxRegisters * kAvxWidth;

constexpr std::array<uint32_t, kAvxBlock> AvxOffsets() noexcept {
  std::array<uint32_t, kAvxBlock> offsets{};
  for (uint32_t v = 0; v < kAvxRegisters; ++v) {
    for (uint32_t l = 0; l < kAvxWidth; ++l) {
      const uint32_t pair = v / 2, odd = v % 2;
      offsets[v * kAvxWidth + l] = 16 * pair + 4 * odd + (l < 4 ? l : l + 4);
    }
  }
  return offsets;
}

constexpr auto kAvxStarts = LaneStarts(AvxOffsets());
alignas(32) constexpr auto kAvxStartMuls = Muls(kAvxStarts);
alignas(32) constexpr auto kAvxStartAdds = Adds(kAvxStarts);
constexpr LcgMap kAvxStride = LcgPower(kAvxBlock);

// Every pixel of a block is covered by exactly one lane.
template <size_t N>
constexpr bool IsPermutation(const std::array<uint32_t, N>& offsets) noexcept {
  std::array<bool, N> seen{};
  for (uint32_t o : offsets) {
    if (o >= N || seen[o]) return false;
    seen[o] = true;
  }
  return true;
}
static_assert(IsPermutation(SseOffsets()) && IsPermutation(AvxOffsets()));

}  // namespace

bool CpuHasSse41() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

bool CpuHasAvx2() noexcept {
#if CCDSIM_NOISE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

namespace {

__attribute__((target("sse4.1"))) inline void StoreSseBlock(uint16_t* out, const __m128i* lanes,
                                                            __m128i mask) noexcept {
#pragma GCC unroll 4
  for (int p = 0; p < kSseRegisters / 2; ++p) {
    const __m128i a = _mm_srli_epi32(lanes[2 * p], kStateShift);
    const __m128i b = _mm_srli_epi32(lanes[2 * p + 1], kStateShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * p), _mm_and_si128(_mm_packus_epi32(a, b), mask));
  }
}

}  // namespace

CCDSIM_VECTOR_ENTRY __attribute__((target("sse4.1"))) void FillNoiseSse41(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  const int32_t head = HeadToAlignment<16>(first, count);
  const uint32_t blockStart = FillHead(first, head, start);
  uint16_t* out = first + head;
  int32_t left = count - head;

  __m128i lanes[kSseRegisters];
  const __m128i s = _mm_set1_epi32(static_cast<int32_t>(blockStart));
#pragma GCC unroll 8
  for (int v = 0; v < kSseRegisters; ++v) {
    const __m128i mul = _mm_load_si128(reinterpret_cast<const __m128i*>(kSseStartMuls.data() + kSseWidth * v));
    const __m128i add = _mm_load_si128(reinterpret_cast<const __m128i*>(kSseStartAdds.data() + kSseWidth * v));
    lanes[v] = _mm_add_epi32(_mm_mullo_epi32(s, mul), add);
  }
  const __m128i strideMul = _mm_set1_epi32(static_cast<int32_t>(kSseStride.mul));
  const __m128i strideAdd = _mm_set1_epi32(static_cast<int32_t>(kSseStride.add));
  const __m128i mask = _mm_set1_epi16(static_cast<int16_t>(kValueMask));

  for (; left >= kSseBlock; left -= kSseBlock, out += kSseBlock) {
    StoreSseBlock(out, lanes, mask);
#pragma GCC unroll 8
    for (int v = 0; v < kSseRegisters; ++v) {
      lanes[v] = _mm_add_epi32(_mm_mullo_epi32(lanes[v], strideMul), strideAdd);
    }
  }
  if (left > 0) {
    uint16_t tail[kSseBlock];
    StoreSseBlock(tail, lanes, mask);
    std::memcpy(out, tail, sizeof(uint16_t) * static_cast<size_t>(left));
  }
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

#if CCDSIM_NOISE_AVX2

namespace {

__attribute__((target("avx2"))) inline void StoreAvxBlock(uint16_t* out, const __m256i* lanes,
                                                          __m256i mask) noexcept {
#pragma GCC unroll 4
  for (int p = 0; p < kAvxRegisters / 2; ++p) {
    const __m256i a = _mm256_srli_epi32(lanes[2 * p], kStateShift);
    const __m256i b = _mm256_srli_epi32(lanes[2 * p + 1], kStateShift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * p),
                        _mm256_and_si256(_mm256_packus_epi32(a, b), mask));
  }
}

}  // namespace

CCDSIM_VECTOR_ENTRY __attribute__((target("avx2"))) void FillNoiseAvx2(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  const int32_t head = HeadToAlignment<32>(first, count);
  const uint32_t blockStart = FillHead(first, head, start);
  uint16_t* out = first + head;
  int32_t left = count - head;

  __m256i lanes[kAvxRegisters];
  const __m256i s = _mm256_set1_epi32(static_cast<int32_t>(blockStart));
#pragma GCC unroll 8
  for (int v = 0; v < kAvxRegisters; ++v) {
    const __m256i mul = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvxStartMuls.data() + kAvxWidth * v));
    const __m256i add = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvxStartAdds.data() + kAvxWidth * v));
    lanes[v] = _mm256_add_epi32(_mm256_mullo_epi32(s, mul), add);
  }
  const __m256i strideMul = _mm256_set1_epi32(static_cast<int32_t>(kAvxStride.mul));
  const __m256i strideAdd = _mm256_set1_epi32(static_cast<int32_t>(kAvxStride.add));
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(kValueMask));

  for (; left >= kAvxBlock; left -= kAvxBlock, out += kAvxBlock) {
    StoreAvxBlock(out, lanes, mask);
#pragma GCC unroll 8
    for (int v = 0; v < kAvxRegisters; ++v) {
      lanes[v] = _mm256_add_epi32(_mm256_mullo_epi32(lanes[v], strideMul), strideAdd);
    }
  }
  if (left > 0) {
    uint16_t tail[kAvxBlock];
    StoreAvxBlock(tail, lanes, mask);
    std::memcpy(out, tail, sizeof(uint16_t) * static_cast<size_t>(left));
  }
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

#else

// Never called: CpuHasAvx2() answers false in this build.
void FillNoiseAvx2(uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  FillNoisePortable(first, count, rngState);
}

#endif

}  // namespace ccdsim

#endif
