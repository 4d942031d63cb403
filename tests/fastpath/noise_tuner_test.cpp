// The tuner's choice on made-up timings: which candidate it times when, and
// which it keeps. No real clock is read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "imaging/noise_tuner.h"

namespace ccdsim {
namespace {

constexpr int32_t kChunk = 19660;  // a full frame's ReadImage fill
const NoiseCandidates kThree{{NoisePath::Avx512, NoisePath::Avx2, NoisePath::Vex128}, 3};

std::vector<std::string> Names(const std::vector<NoisePath>& paths) {
  std::vector<std::string> names;
  for (NoisePath p : paths) names.emplace_back(NoisePathName(p));
  return names;
}

// Runs fills of `count` pixels until the tuner settles, each taking what
// `ticks(path, fill)` says (fill counts that path's timed fills from 0); gives
// the paths in the order the tuner asked for them.
template <typename Ticks>
std::vector<NoisePath> Tune(NoiseTuner& tuner, int32_t count, Ticks ticks) {
  std::vector<NoisePath> order;
  std::map<NoisePath, int> fills;
  for (int call = 0; call < 1000 && !tuner.Settled(); ++call) {
    const NoiseTuner::Pick pick = tuner.Next(count);
    EXPECT_TRUE(pick.timed);
    order.push_back(pick.path);
    tuner.Record(pick.path, count, ticks(pick.path, fills[pick.path]++));
  }
  return order;
}

TEST(NoiseTuner, CandidatesTakeTurnsInRunsWidestFirstThenTheFastestStays) {
  NoiseTuner tuner(kThree);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);  // before any timing
  const std::map<NoisePath, uint64_t> perFill = {
      {NoisePath::Avx512, 3000}, {NoisePath::Avx2, 2500}, {NoisePath::Vex128, 4000}};
  const std::vector<NoisePath> order = Tune(tuner, kChunk, [&](NoisePath p, int) { return perFill.at(p); });

  std::vector<NoisePath> want;
  for (int32_t round = 0; round < kTunerRounds; ++round) {
    for (int32_t i = 0; i < kThree.count; ++i) want.insert(want.end(), kTunerRun, kThree.paths[i]);
  }
  EXPECT_EQ(Names(order), Names(want));
  ASSERT_TRUE(tuner.Settled());
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);
  // Settled: every fill from now on, large or small, runs untimed on it.
  for (int32_t count : {1, kTimedFillPixels, kChunk}) {
    const NoiseTuner::Pick pick = tuner.Next(count);
    EXPECT_EQ(pick.path, NoisePath::Avx2);
    EXPECT_FALSE(pick.timed);
  }
  tuner.Record(NoisePath::Vex128, kChunk, 1);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);
}

TEST(NoiseTuner, SlowFillsDecideOnlyWhereTheyAreTypical) {
  // The widest is fastest at its steady pace; some of its fills take ten
  // times as long. `slow(fill)` says which, counting its fills from 0. Only
  // what slows every run counts: the rest is load from elsewhere.
  struct Case {
    const char* name;
    bool (*slow)(int fill);
    NoisePath want;
  };
  const Case cases[] = {
      {"none", [](int) { return false; }, NoisePath::Avx512},
      // Waking up at the start of every run, and a process's first frame.
      {"a quarter of each run and all of the first",
       [](int fill) { return fill % kTunerRun < kTunerRun / 4 || fill < kTunerRun; }, NoisePath::Avx512},
      {"every run but the last", [](int fill) { return fill < (kTunerRounds - 1) * kTunerRun; }, NoisePath::Avx512},
      {"over half of each run", [](int fill) { return fill % kTunerRun <= kTunerRun / 2; }, NoisePath::Avx2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseTuner tuner(kThree);
    Tune(tuner, kChunk, [&](NoisePath p, int fill) -> uint64_t {
      if (p != NoisePath::Avx512) return 2500;
      return c.slow(fill) ? 20000 : 2000;
    });
    ASSERT_TRUE(tuner.Settled());
    EXPECT_EQ(tuner.Choice(), c.want);
  }
}

TEST(NoiseTuner, TimesCompareBySizeOfFill) {
  // The widest takes longer per fill, but its fills are twice as large.
  NoiseTuner tuner(kThree);
  for (int i = 0; i < 1000 && !tuner.Settled(); ++i) {
    const NoiseTuner::Pick pick = tuner.Next(kChunk);
    const bool widest = pick.path == NoisePath::Avx512;
    tuner.Record(pick.path, widest ? 2 * kChunk : kChunk, widest ? 3000 : 2000);
  }
  ASSERT_TRUE(tuner.Settled());
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);
}

TEST(NoiseTuner, TiesGoToTheWiderPath) {
  NoiseTuner tuner(kThree);
  Tune(tuner, kChunk, [](NoisePath p, int) -> uint64_t { return p == NoisePath::Avx512 ? 3000 : 2000; });
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);
}

TEST(NoiseTuner, SmallFillsAndStrayRecordsAreNotTimed) {
  NoiseTuner tuner(kThree);
  for (int i = 0; i < 50; ++i) {
    const NoiseTuner::Pick pick = tuner.Next(kTimedFillPixels - 1);
    EXPECT_EQ(pick.path, NoisePath::Avx512);
    EXPECT_FALSE(pick.timed);
    tuner.Record(NoisePath::Avx512, kTimedFillPixels - 1, 1);  // ignored: too small to time
    tuner.Record(NoisePath::Vex128, kChunk, 1);                 // ignored: not the one being timed
  }
  EXPECT_FALSE(tuner.Settled());
  const std::vector<NoisePath> order = Tune(tuner, kChunk, [](NoisePath, int) -> uint64_t { return 100; });
  EXPECT_EQ(order.size(), static_cast<size_t>(3 * kTunerRun * kTunerRounds));
}

TEST(NoiseTuner, OneCandidateIsSettledAtOnceAndNothingIsTimed) {
  const NoiseCandidates cases[] = {
      {{NoisePath::Sse41}, 1},
      {{NoisePath::Portable}, 1},
      {{}, 0},  // none given: portable
  };
  for (const NoiseCandidates& c : cases) {
    NoiseTuner tuner(c);
    EXPECT_TRUE(tuner.Settled());
    EXPECT_EQ(tuner.Choice(), c.count == 0 ? NoisePath::Portable : c.paths[0]);
    EXPECT_FALSE(tuner.Next(kChunk).timed);
  }
}

TEST(NoiseTuner, ThisCpusTunerOffersOnlyPathsItCanRun) {
  NoiseTuner tuner;
  Tune(tuner, kChunk, [](NoisePath, int fill) -> uint64_t { return 1000 + static_cast<uint64_t>(fill); });
  EXPECT_TRUE(tuner.Settled());
  EXPECT_TRUE(NoisePathAvailable(tuner.Choice())) << NoisePathName(tuner.Choice());
}

}  // namespace
}  // namespace ccdsim
