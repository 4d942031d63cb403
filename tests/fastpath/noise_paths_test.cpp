// Every noise path this CPU can run, forced, against one draw per pixel: any
// start alignment, any length, and the schedule of chunks a readout uses. A
// path the build leaves out (AVX2 in gcc's Windows builds, the other
// architecture's paths) must fall back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/noise_paths.h"
#if CCDSIM_NOISE_X86
#include <cpuid.h>
#endif
#include "runtime/random.h"

namespace ccdsim {
namespace {

constexpr uint16_t kGuard = 0xBEEF;
constexpr int32_t kFullFrame = 768 * 512;

// The straightforward fill: one draw per pixel.
uint32_t FillOneByOne(uint16_t* first, int32_t count, uint32_t state) {
  for (int32_t i = 0; i < count; ++i) first[i] = static_cast<uint16_t>(NextRandom15(state) >> 10);
  return state;
}

class NoisePathTest : public testing::TestWithParam<NoisePath> {
 protected:
  void SetUp() override {
    if (NoisePathBuilt(GetParam()) && !NoisePathAvailable(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run it";
    }
  }
};

TEST_P(NoisePathTest, AnyAlignmentAndLengthMatchesOneDrawPerPixel) {
  // 32-byte aligned storage, so offsets 0..33 cover every head the vector
  // paths can meet, and lengths 0..300 every tail of their 32/64-lane blocks.
  constexpr int32_t kMaxCount = 300, kMaxOffset = 34;
  alignas(64) static uint16_t fast[kMaxCount + kMaxOffset + 8];
  alignas(64) static uint16_t expected[kMaxCount + kMaxOffset + 8];
  uint32_t start = 0x2468ACE1u;
  for (int32_t offset = 0; offset < kMaxOffset; ++offset) {
    for (int32_t count = 0; count <= kMaxCount; ++count) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      std::fill(std::begin(fast), std::end(fast), kGuard);
      std::fill(std::begin(expected), std::end(expected), kGuard);
      uint32_t state = start;
      FillNoiseWith(GetParam(), fast + offset, count, state);
      const uint32_t expectedState = FillOneByOne(expected + offset, count, start);
      ASSERT_EQ(state, expectedState);
      ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(expected)));
      start = state * 2654435761u + 1u;  // vary the start bits as well
    }
  }
}

// The (start, count) fills of the 20-call readout of `total` pixels, the last
// call's chunk and remainder as two fills, as the readout makes them.
std::vector<std::pair<int32_t, int32_t>> ReadoutFills(int32_t total) {
  std::vector<std::pair<int32_t, int32_t>> fills;
  const int32_t chunk = std::max(total / 20, 1);
  int32_t read = 0;
  while (true) {
    const int32_t n = std::min(chunk, total - read);
    fills.emplace_back(read, n);
    read += n;
    if (int64_t{read} * 100 / total > 95) break;
  }
  fills.emplace_back(read, total - read);
  return fills;
}

TEST_P(NoisePathTest, EveryChunkBoundaryOfAReadoutMatchesAndLeavesTheRightState) {
  const int32_t totals[] = {1, 7, 19, 20, 21, 39, 63, 64, 65, 100 * 100, 333 * 7, 767 * 511, kFullFrame};
  std::vector<uint16_t> fast(kFullFrame + 1), expected(kFullFrame + 1);
  for (int32_t total : totals) {
    SCOPED_TRACE(testing::Message() << "total " << total);
    std::fill(fast.begin(), fast.end(), kGuard);
    std::fill(expected.begin(), expected.end(), kGuard);
    uint32_t state = kLcgSeed, expectedState = kLcgSeed;
    for (const auto& [first, count] : ReadoutFills(total)) {
      SCOPED_TRACE(testing::Message() << "fill at " << first << " of " << count);
      FillNoiseWith(GetParam(), fast.data() + first, count, state);
      expectedState = FillOneByOne(expected.data() + first, count, expectedState);
      ASSERT_EQ(state, expectedState);
    }
    EXPECT_EQ(fast, expected);
    EXPECT_EQ(fast[static_cast<size_t>(total)], kGuard);
  }
}

TEST(NoisePaths, PortableIsAlwaysThereAndTheBestPathIsAvailable) {
  EXPECT_TRUE(NoisePathAvailable(NoisePath::Portable));
  EXPECT_TRUE(NoisePathAvailable(BestNoisePath()));
  // Nothing left out of the build is offered.
  for (NoisePath path : kAllNoisePaths) {
    if (!NoisePathBuilt(path)) {
      EXPECT_FALSE(NoisePathAvailable(path)) << NoisePathName(path);
    }
  }
}

#if CCDSIM_NOISE_NEON
// NEON is part of every aarch64 CPU: the module takes it without asking.
TEST(NoisePaths, Aarch64AlwaysTakesNeon) {
  EXPECT_TRUE(NoisePathAvailable(NoisePath::Neon));
  EXPECT_EQ(BestNoisePath(), NoisePath::Neon);
}
#endif

#if CCDSIM_NOISE_X86
// The vendor the dispatch goes by, against the CPU's own answer (also under the
// emulated Intel and AMD CPUs).
TEST(NoisePaths, TheVendorIsReadAsTheCpuGivesIt) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(0, &eax, &ebx, &ecx, &edx));
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  EXPECT_EQ(ThisCpu().intel, std::string(vendor) == "GenuineIntel") << vendor;
}
#endif

TEST(NoisePaths, EachCpuFamilyGetsItsPath) {
  struct Case {
    CpuTraits cpu;
    NoisePath want;
  };
  const Case cases[] = {
      {{false, true, true, true}, NoisePath::Avx2},     // AMD with AVX2
      {{true, true, true, true}, NoisePath::Vex128},    // Intel with AVX2: 128-bit
      {{false, false, true, true}, NoisePath::Vex128},  // a build without the 256-bit path
      {{true, false, false, true}, NoisePath::Sse41},
      {{false, false, false, true}, NoisePath::Sse41},
      {{true, false, false, false}, NoisePath::Portable},
      {{false, false, false, false}, NoisePath::Portable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "intel " << c.cpu.intel << " avx2 " << c.cpu.avx2 << " vex128 "
                                    << c.cpu.vex128 << " sse4.1 " << c.cpu.sse41);
    EXPECT_EQ(ChooseNoisePath(c.cpu), c.want);
  }
}

// A path this build leaves out says so in the test's name.
INSTANTIATE_TEST_SUITE_P(AllPaths, NoisePathTest, testing::ValuesIn(kAllNoisePaths),
                         [](const testing::TestParamInfo<NoisePath>& p) {
                           std::string name = "Unknown";
                           switch (p.param) {
                             case NoisePath::Portable: name = "Portable"; break;
                             case NoisePath::Sse41: name = "Sse41"; break;
                             case NoisePath::Avx2: name = "Avx2"; break;
                             case NoisePath::Vex128: name = "Vex128"; break;
                             case NoisePath::Neon: name = "Neon"; break;
                           }
                           if (!NoisePathBuilt(p.param)) name += "_NotInThisBuild_FallsBackToPortable";
                           return name;
                         });

}  // namespace
}  // namespace ccdsim
