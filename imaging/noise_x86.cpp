// SSE4.1, AVX2 and AVX-512 noise fills, compiled through target attributes so
// that the rest of the module assumes only the baseline instruction set.
#include "imaging/noise_paths.h"

#if CCDSIM_NOISE_X86

#include <immintrin.h>

#include <array>
#include <cstring>

#include "imaging/lcg_jump.h"
#include "imaging/vector_target.h"

namespace ccdsim {
namespace {

// The lanes hold twice the state: y = 2x steps as y -> A*y + 2C, since bit 31
// of x never reaches the lower bits. The noise value, bits 26..30 of x, is then
// y >> 27 with nothing above it to mask off.
constexpr int kLaneShift = 17 + kNoiseShift;
constexpr uint32_t Doubled(uint32_t x) noexcept { return 2u * x; }
static_assert(Doubled(0xFFFFFFFFu) >> kLaneShift == NoiseFromState(0xFFFFFFFFu) &&
              Doubled(0x7FFFFFFFu) >> kLaneShift == NoiseFromState(0x7FFFFFFFu) &&
              Doubled(1u << 26) >> kLaneShift == NoiseFromState(1u << 26));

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
constexpr std::array<uint32_t, N> DoubledAdds(const std::array<LcgMap, N>& maps) noexcept {
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = Doubled(maps[i].add);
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

// ---- 128-bit (SSE4.1 or VEX): 12 registers of 4 lanes; a pack of registers
// 2p and 2p+1 gives pixels 8p..8p+7 in order, so register v lane l is pixel 4v + l.
// Twelve independent chains keep a multiply of 10 cycles' latency (Intel's
// pmulld) issuing every cycle; the lanes and two constants fit in 16 registers.
constexpr int kXmmRegisters = 12;
constexpr int kXmmWidth = 4;
constexpr int32_t kXmmBlock = kXmmRegisters * kXmmWidth;

constexpr std::array<uint32_t, kXmmBlock> XmmOffsets() noexcept {
  std::array<uint32_t, kXmmBlock> offsets{};
  for (uint32_t i = 0; i < kXmmBlock; ++i) offsets[i] = i;
  return offsets;
}

constexpr auto kXmmStarts = LaneStarts(XmmOffsets());
alignas(16) constexpr auto kXmmStartMuls = Muls(kXmmStarts);
alignas(16) constexpr auto kXmmStartAdds = DoubledAdds(kXmmStarts);
constexpr LcgMap kXmmStride = LcgPower(kXmmBlock);

// Registers wider than 128 bits pack within each 128-bit part, so registers 2p
// and 2p+1 interleave in groups of four: for Width lanes, lane l of register 2p
// holds pixel 2·Width·p + 8·(l/4) + l%4, and register 2p+1 the four after each.
template <uint32_t Registers, uint32_t Width>
constexpr std::array<uint32_t, Registers * Width> PackedOffsets() noexcept {
  std::array<uint32_t, Registers * Width> offsets{};
  for (uint32_t v = 0; v < Registers; ++v) {
    for (uint32_t l = 0; l < Width; ++l) {
      offsets[v * Width + l] = 2 * Width * (v / 2) + 4 * (v % 2) + 8 * (l / 4) + l % 4;
    }
  }
  return offsets;
}

// ---- AVX2: 8 registers of 8 lanes: pixels 16p + 0..3 and 16p + 8..11 in
// register 2p, 16p + 4..7 and 16p + 12..15 in register 2p+1.
constexpr int kAvxRegisters = 8;
constexpr int kAvxWidth = 8;
constexpr int32_t kAvxBlock = kAvxRegisters * kAvxWidth;

constexpr std::array<uint32_t, kAvxBlock> AvxOffsets() noexcept { return PackedOffsets<kAvxRegisters, kAvxWidth>(); }

constexpr auto kAvxStarts = LaneStarts(AvxOffsets());
alignas(32) constexpr auto kAvxStartMuls = Muls(kAvxStarts);
alignas(32) constexpr auto kAvxStartAdds = DoubledAdds(kAvxStarts);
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
// ---- AVX-512: 16 registers of 16 lanes, stored 32 pixels at a time from a
// pair: register 2p lane l holds pixel 32p + 2l and register 2p+1 the pixel
// after it, so that one dword shift and one word shift merged into it give the
// 32 pixels in order (a pack would cost a third operation). Sixteen chains keep
// both multipliers busy. Stores start on the 64-byte boundary at or before the
// first pixel, the lanes jumped back to match, and the pixels outside the fill
// are masked off, so neither end is drawn one pixel at a time.
constexpr int kZmmRegisters = 16;
constexpr int kZmmWidth = 16;
constexpr int32_t kZmmBlock = kZmmRegisters * kZmmWidth;
constexpr int32_t kZmmStorePixels = 2 * kZmmWidth;
constexpr size_t kZmmAlignment = 64;

constexpr std::array<uint32_t, kZmmBlock> ZmmOffsets() noexcept {
  std::array<uint32_t, kZmmBlock> offsets{};
  for (uint32_t v = 0; v < kZmmRegisters; ++v) {
    for (uint32_t l = 0; l < kZmmWidth; ++l) offsets[v * kZmmWidth + l] = kZmmStorePixels * (v / 2) + 2 * l + v % 2;
  }
  return offsets;
}

constexpr auto kZmmStarts = LaneStarts(ZmmOffsets());
alignas(64) constexpr auto kZmmStartMuls = Muls(kZmmStarts);
alignas(64) constexpr auto kZmmStartAdds = DoubledAdds(kZmmStarts);
constexpr LcgMap kZmmStride = LcgPower(kZmmBlock);

// kZmmBack[m] undoes m draws: the generator's 2^32 steps return every state to
// itself, so 2^32 - m steps forward are m steps back.
constexpr std::array<LcgMap, kZmmStorePixels> ZmmBack() noexcept {
  std::array<LcgMap, kZmmStorePixels> maps{};
  for (uint32_t m = 0; m < maps.size(); ++m) maps[m] = LcgPower(0u - m);
  return maps;
}
constexpr auto kZmmBack = ZmmBack();
static_assert(ThenApply(LcgPower(kZmmStorePixels - 1), kZmmBack[kZmmStorePixels - 1])(12345u) == 12345u);

static_assert(IsPermutation(XmmOffsets()) && IsPermutation(AvxOffsets()) && IsPermutation(ZmmOffsets()));

}  // namespace

bool CpuHasSse41() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

bool CpuHasVex128() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The same CPUs, where this build has the 256-bit path.
bool CpuHasAvx2() noexcept { return CCDSIM_NOISE_AVX2 == 1 && CpuHasVex128(); }

// The CPU checks also ask whether the OS saves the 512-bit and mask registers.
bool CpuHasAvx512() noexcept {
  __builtin_cpu_init();
  return CCDSIM_NOISE_AVX2 == 1 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

namespace {

// The 128-bit fill, inlined into each entry point so that it is encoded for
// that entry's instruction set (legacy SSE or VEX).
[[gnu::always_inline]] __attribute__((target("sse4.1"))) inline void StoreXmmBlock(
    uint16_t* out, const __m128i* lanes) noexcept {
#pragma GCC unroll 6
  for (int p = 0; p < kXmmRegisters / 2; ++p) {
    const __m128i a = _mm_srli_epi32(lanes[2 * p], kLaneShift);
    const __m128i b = _mm_srli_epi32(lanes[2 * p + 1], kLaneShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * p), _mm_packus_epi32(a, b));
  }
}

[[gnu::always_inline]] __attribute__((target("sse4.1"))) inline void FillXmm(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  const int32_t head = HeadToAlignment<16>(first, count);
  const uint32_t blockStart = FillHead(first, head, start);
  uint16_t* out = first + head;
  int32_t left = count - head;

  __m128i lanes[kXmmRegisters];
  const __m128i s = _mm_set1_epi32(static_cast<int32_t>(Doubled(blockStart)));
#pragma GCC unroll 12
  for (int v = 0; v < kXmmRegisters; ++v) {
    const __m128i mul = _mm_load_si128(reinterpret_cast<const __m128i*>(kXmmStartMuls.data() + kXmmWidth * v));
    const __m128i add = _mm_load_si128(reinterpret_cast<const __m128i*>(kXmmStartAdds.data() + kXmmWidth * v));
    lanes[v] = _mm_add_epi32(_mm_mullo_epi32(s, mul), add);
  }
  const __m128i strideMul = _mm_set1_epi32(static_cast<int32_t>(kXmmStride.mul));
  const __m128i strideAdd = _mm_set1_epi32(static_cast<int32_t>(Doubled(kXmmStride.add)));

  for (; left >= kXmmBlock; left -= kXmmBlock, out += kXmmBlock) {
    StoreXmmBlock(out, lanes);
#pragma GCC unroll 12
    for (int v = 0; v < kXmmRegisters; ++v) {
      lanes[v] = _mm_add_epi32(_mm_mullo_epi32(lanes[v], strideMul), strideAdd);
    }
  }
  if (left > 0) {
    uint16_t tail[kXmmBlock];
    StoreXmmBlock(tail, lanes);
    std::memcpy(out, tail, sizeof(uint16_t) * static_cast<size_t>(left));
  }
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

}  // namespace

CCDSIM_VECTOR_ENTRY __attribute__((target("sse4.1"))) void FillNoiseSse41(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  FillXmm(first, count, rngState);
}

CCDSIM_VECTOR_ENTRY __attribute__((target("avx2"))) void FillNoiseVex128(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  FillXmm(first, count, rngState);
}

#if CCDSIM_NOISE_AVX2

namespace {

__attribute__((target("avx2"))) inline void StoreAvxBlock(uint16_t* out, const __m256i* lanes) noexcept {
#pragma GCC unroll 4
  for (int p = 0; p < kAvxRegisters / 2; ++p) {
    const __m256i a = _mm256_srli_epi32(lanes[2 * p], kLaneShift);
    const __m256i b = _mm256_srli_epi32(lanes[2 * p + 1], kLaneShift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * p), _mm256_packus_epi32(a, b));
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
  const __m256i s = _mm256_set1_epi32(static_cast<int32_t>(Doubled(blockStart)));
#pragma GCC unroll 8
  for (int v = 0; v < kAvxRegisters; ++v) {
    const __m256i mul = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvxStartMuls.data() + kAvxWidth * v));
    const __m256i add = _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvxStartAdds.data() + kAvxWidth * v));
    lanes[v] = _mm256_add_epi32(_mm256_mullo_epi32(s, mul), add);
  }
  const __m256i strideMul = _mm256_set1_epi32(static_cast<int32_t>(kAvxStride.mul));
  const __m256i strideAdd = _mm256_set1_epi32(static_cast<int32_t>(Doubled(kAvxStride.add)));

  for (; left >= kAvxBlock; left -= kAvxBlock, out += kAvxBlock) {
    StoreAvxBlock(out, lanes);
#pragma GCC unroll 8
    for (int v = 0; v < kAvxRegisters; ++v) {
      lanes[v] = _mm256_add_epi32(_mm256_mullo_epi32(lanes[v], strideMul), strideAdd);
    }
  }
  if (left > 0) {
    uint16_t tail[kAvxBlock];
    StoreAvxBlock(tail, lanes);
    std::memcpy(out, tail, sizeof(uint16_t) * static_cast<size_t>(left));
  }
  rngState = JumpLcg(start, static_cast<uint32_t>(count));
}

namespace {

// The bits of a 32-pixel store that fall in [lo, hi), both relative to it.
constexpr uint32_t PixelsBelow(int32_t n) noexcept {
  return n <= 0 ? 0u : n >= kZmmStorePixels ? ~0u : (1u << n) - 1u;
}
constexpr uint32_t StoreMask(int32_t lo, int32_t hi) noexcept { return PixelsBelow(hi) & ~PixelsBelow(lo); }
static_assert(StoreMask(0, kZmmStorePixels) == ~0u && StoreMask(3, 5) == 0x18u && StoreMask(5, 3) == 0u &&
              StoreMask(-40, 40) == ~0u && StoreMask(40, 70) == 0u);

// gcc 12's plain _mm512_srli_epi32 warns of its own undefined operand; with
// every lane kept, the zero-masked form compiles to the same instruction.
constexpr __mmask16 kAllLanes = 0xFFFF;

// Pixels 32p..32p+31 in order: the even ones are the low words of register
// 2p's values shifted down as dwords (their high words become 0), the odd ones
// the high words of register 2p+1 shifted down as words, merged over them.
constexpr __mmask32 kOddWords = 0xAAAAAAAAu;
constexpr int kWordShift = kLaneShift - 16;

CCDSIM_ZMM_FRAME __attribute__((target("avx512f,avx512bw"))) inline __m512i PackedZmm(const __m512i* lanes, int p) noexcept {
  const __m512i even = _mm512_maskz_srli_epi32(kAllLanes, lanes[2 * p], kLaneShift);
  return _mm512_mask_srli_epi16(even, kOddWords, lanes[2 * p + 1], kWordShift);
}

CCDSIM_ZMM_FRAME __attribute__((target("avx512f,avx512bw"))) inline void StoreZmmBlock(uint16_t* out, const __m512i* lanes) noexcept {
#pragma GCC unroll 8
  for (int p = 0; p < kZmmRegisters / 2; ++p) {
    _mm512_storeu_si512(out + kZmmStorePixels * p, PackedZmm(lanes, p));
  }
}

// Stores only the block's pixels in [lo, hi); a store with nothing in range
// touches no memory at all, so `out` may lie outside the buffer beyond them.
CCDSIM_ZMM_FRAME __attribute__((target("avx512f,avx512bw"))) inline void StoreZmmBlockBetween(
    uint16_t* out, const __m512i* lanes, int32_t lo, int32_t hi) noexcept {
  for (int p = 0; p < kZmmRegisters / 2; ++p) {
    const int32_t at = kZmmStorePixels * p;
    const __mmask32 mask = StoreMask(lo - at, hi - at);
    if (mask != 0) _mm512_mask_storeu_epi16(out + at, mask, PackedZmm(lanes, p));
  }
}

CCDSIM_ZMM_FRAME __attribute__((target("avx512f,avx512bw"))) inline void StepZmm(__m512i* lanes, __m512i mul, __m512i add) noexcept {
#pragma GCC unroll 16
  for (int v = 0; v < kZmmRegisters; ++v) lanes[v] = _mm512_add_epi32(_mm512_mullo_epi32(lanes[v], mul), add);
}

}  // namespace

CCDSIM_VECTOR_ENTRY CCDSIM_ZMM_FRAME __attribute__((target("avx512f,avx512bw"))) void FillNoiseAvx512(
    uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  const uint32_t start = rngState;
  // Independent of the stores, so it overlaps them.
  const uint32_t end = JumpLcg(start, static_cast<uint32_t>(count));

  // Pixels from the boundary before `first`; an odd address cannot be aligned,
  // and then the stores start at `first` unaligned.
  const uintptr_t address = reinterpret_cast<uintptr_t>(first);
  const uintptr_t misaligned = address % kZmmAlignment;
  const auto back = misaligned % sizeof(uint16_t) != 0 ? 0 : static_cast<int32_t>(misaligned / sizeof(uint16_t));
  uint16_t* const base = reinterpret_cast<uint16_t*>(address - sizeof(uint16_t) * static_cast<uintptr_t>(back));

  __m512i lanes[kZmmRegisters];
  const __m512i s = _mm512_set1_epi32(static_cast<int32_t>(Doubled(kZmmBack[static_cast<size_t>(back)](start))));
#pragma GCC unroll 16
  for (int v = 0; v < kZmmRegisters; ++v) {
    const __m512i mul = _mm512_load_si512(kZmmStartMuls.data() + kZmmWidth * v);
    const __m512i add = _mm512_load_si512(kZmmStartAdds.data() + kZmmWidth * v);
    lanes[v] = _mm512_add_epi32(_mm512_mullo_epi32(s, mul), add);
  }
  const __m512i strideMul = _mm512_set1_epi32(static_cast<int32_t>(kZmmStride.mul));
  const __m512i strideAdd = _mm512_set1_epi32(static_cast<int32_t>(Doubled(kZmmStride.add)));

  // Pixel positions from `base`: the fill is [back, stop).
  const int32_t stop = back + count;
  int32_t at = 0;
  if (back != 0 || stop < kZmmBlock) {
    StoreZmmBlockBetween(base, lanes, back, stop);
    StepZmm(lanes, strideMul, strideAdd);
    at = kZmmBlock;
  }
  for (; at + kZmmBlock <= stop; at += kZmmBlock) {
    StoreZmmBlock(base + at, lanes);
    StepZmm(lanes, strideMul, strideAdd);
  }
  if (at < stop) StoreZmmBlockBetween(base + at, lanes, 0, stop - at);
  rngState = end;
}

#else

// Never called: CpuHasAvx2() and CpuHasAvx512() answer false in this build.
void FillNoiseAvx2(uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  FillNoisePortable(first, count, rngState);
}

void FillNoiseAvx512(uint16_t* first, int32_t count, uint32_t& rngState) noexcept {
  FillNoisePortable(first, count, rngState);
}

#endif

}  // namespace ccdsim

#endif
