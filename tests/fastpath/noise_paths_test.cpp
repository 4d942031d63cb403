// Every noise path this CPU can run, forced, against one draw per pixel: any
// start alignment, any length, and the schedule of chunks a readout uses. A
// path the build leaves out (AVX2 and AVX-512 in gcc's Windows builds, the
// other architecture's paths) must fall back; one the CPU lacks is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/noise_paths.h"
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
      GTEST_SKIP() << "this CPU cannot run " << NoisePathName(GetParam());
    }
  }
};

TEST_P(NoisePathTest, AnyAlignmentAndLengthMatchesOneDrawPerPixel) {
  // 64-byte aligned storage, so offsets 0..65 cover every head the vector
  // paths can meet, and lengths 0..800 every tail of their 48/64/256-lane
  // blocks, also after a whole block between a masked head and tail.
  constexpr int32_t kMaxCount = 800, kMaxOffset = 66;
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

TEST(NoisePaths, PortableIsAlwaysThereAndEveryCandidateIsAvailable) {
  EXPECT_TRUE(NoisePathAvailable(NoisePath::Portable));
  const NoiseCandidates here = CandidatesFor(ThisCpu());
  ASSERT_GE(here.count, 1);
  for (int32_t i = 0; i < here.count; ++i) {
    EXPECT_TRUE(NoisePathAvailable(here.paths[i])) << NoisePathName(here.paths[i]);
  }
  // Nothing left out of the build is offered.
  for (NoisePath path : kAllNoisePaths) {
    if (!NoisePathBuilt(path)) {
      EXPECT_FALSE(NoisePathAvailable(path)) << NoisePathName(path);
    }
  }
}

#if CCDSIM_NOISE_NEON
// NEON is part of every aarch64 CPU: the module takes it without timing.
TEST(NoisePaths, Aarch64AlwaysTakesNeon) {
  EXPECT_TRUE(NoisePathAvailable(NoisePath::Neon));
  const NoiseCandidates only = CandidatesFor(ThisCpu());
  ASSERT_EQ(only.count, 1);
  EXPECT_EQ(only.paths[0], NoisePath::Neon);
}
#endif

TEST(NoisePaths, TheCandidatesAreWhatTheCpuRunsWidestFirst) {
  struct Case {
    CpuTraits cpu;
    std::vector<NoisePath> want;
  };
  const Case cases[] = {
      {{true, true, true, true}, {NoisePath::Avx512, NoisePath::Avx2, NoisePath::Vex128}},
      {{false, true, true, true}, {NoisePath::Avx2, NoisePath::Vex128}},
      {{false, false, true, true}, {NoisePath::Vex128}},  // a build without the 256-bit path
      {{false, false, false, true}, {NoisePath::Sse41}},
      {{false, false, false, false}, {NoisePath::Portable}},
      {{false, false, false, false, true}, {NoisePath::Neon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "avx512 " << c.cpu.avx512 << " avx2 " << c.cpu.avx2 << " vex128 "
                                    << c.cpu.vex128 << " sse4.1 " << c.cpu.sse41 << " neon " << c.cpu.neon);
    const NoiseCandidates got = CandidatesFor(c.cpu);
    std::string gotNames, wantNames;
    for (int32_t i = 0; i < got.count; ++i) gotNames += std::string(NoisePathName(got.paths[i])) + " ";
    for (NoisePath p : c.want) wantNames += std::string(NoisePathName(p)) + " ";
    EXPECT_EQ(gotNames, wantNames);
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
                             case NoisePath::Avx512: name = "Avx512"; break;
                           }
                           if (!NoisePathBuilt(p.param)) name += "_NotInThisBuild_FallsBackToPortable";
                           return name;
                         });

}  // namespace
}  // namespace ccdsim
