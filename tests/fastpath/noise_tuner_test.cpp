// The tuner's choice on made-up timings: which candidate it times when, and
// which it keeps. No real clock is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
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
// `ticks(path, fill, call)` says (fill counts that path's timed fills from 0,
// call all of them, the machine's time); gives the paths in the order the
// tuner asked for them.
template <typename Ticks>
std::vector<NoisePath> Tune(NoiseTuner& tuner, int32_t count, Ticks ticks) {
  std::vector<NoisePath> order;
  std::map<NoisePath, int> fills;
  for (int call = 0; call < 1000 && !tuner.Settled(); ++call) {
    const NoiseTuner::Pick pick = tuner.Next(count);
    EXPECT_TRUE(pick.timed);
    order.push_back(pick.path);
    tuner.Record(pick.path, count, ticks(pick.path, fills[pick.path]++, call));
  }
  return order;
}

TEST(NoiseTuner, CandidatesTakeTurnsInSetsThenTheFastestStays) {
  NoiseTuner tuner(kThree);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);  // before any timing
  const std::map<NoisePath, uint64_t> perFill = {
      {NoisePath::Avx512, 3000}, {NoisePath::Avx2, 2500}, {NoisePath::Vex128, 4000}};
  const std::vector<NoisePath> order = Tune(tuner, kChunk, [&](NoisePath p, int, int) { return perFill.at(p); });

  // Every set of three fills times each candidate once.
  ASSERT_EQ(order.size(), static_cast<size_t>(kThree.count * kTunerRun * kTunerRounds));
  for (size_t set = 0; set < order.size(); set += kThree.count) {
    std::vector<std::string> names = Names({order.begin() + set, order.begin() + set + kThree.count});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"avx2", "avx512", "vex128"})) << "set from fill " << set;
  }
  ASSERT_TRUE(tuner.Settled());
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);
  // Settled: fills run untimed on it until the next round is due.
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
    Tune(tuner, kChunk, [&](NoisePath p, int fill, int) -> uint64_t {
      if (p != NoisePath::Avx512) return 2500;
      return c.slow(fill) ? 20000 : 2000;
    });
    ASSERT_TRUE(tuner.Settled());
    EXPECT_EQ(tuner.Choice(), c.want);
  }
}

TEST(NoiseTuner, SlowStretchesOfTheMachineFallOnEveryCandidateAlike) {
  // The widest is twice as fast at its steady pace; stretches of the machine's
  // time slow it fivefold and the others by a quarter, as load on a
  // neighbouring core did to 512-bit fills. Timed a run at a time, one
  // candidate's every run could fall in the stretches (here those of the
  // widest, had it kept every 60 fills' first 20); fill by fill, they fall on
  // every candidate's fills alike, as long as they are not most of the time.
  struct Case {
    const char* name;
    int period;  // fills from one stretch's start to the next
    int length;  // fills slowed in each
    NoisePath want;
  };
  const Case cases[] = {
      {"none", 60, 0, NoisePath::Avx512},
      {"a third of the time", 60, 20, NoisePath::Avx512},
      {"often and short", 7, 3, NoisePath::Avx512},
      {"all of it", 1, 1, NoisePath::Avx2},  // then AVX2 is the faster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseTuner tuner(kThree);
    Tune(tuner, kChunk, [&](NoisePath p, int, int call) -> uint64_t {
      const bool slow = call % c.period < c.length;
      const uint64_t steady = p == NoisePath::Avx512 ? 1000 : p == NoisePath::Avx2 ? 2000 : 3000;
      return slow ? (p == NoisePath::Avx512 ? 5 * steady : steady * 5 / 4) : steady;
    });
    ASSERT_TRUE(tuner.Settled());
    EXPECT_EQ(tuner.Choice(), c.want);
  }
}

TEST(NoiseTuner, NoCandidateAlwaysTakesAFramesFirstFill) {
  // The first fill after a pause is the slow one. Whatever the number of
  // timed fills to a frame, each candidate takes its share of them.
  for (const NoiseCandidates& candidates : {kThree, NoiseCandidates{{NoisePath::Avx512, NoisePath::Avx2}, 2}}) {
    for (int fillsPerFrame : {20, 10, 6, 4, 2}) {
      SCOPED_TRACE(testing::Message() << candidates.count << " candidates, " << fillsPerFrame << " fills a frame");
      NoiseTuner tuner(candidates);
      const std::vector<NoisePath> order = Tune(tuner, kChunk, [](NoisePath, int, int) -> uint64_t { return 100; });
      std::map<NoisePath, int> firsts;
      int frames = 0;
      for (size_t i = 0; i < order.size(); i += fillsPerFrame, ++frames) ++firsts[order[i]];
      for (int32_t c = 0; c < candidates.count; ++c) {
        EXPECT_GE(firsts[candidates.paths[c]] * candidates.count * 2, frames) << NoisePathName(candidates.paths[c]);
      }
    }
  }
}

// Runs `fills` fills of kChunk pixels, each timed one taking what
// `ticks(path, call)` says; gives the number of timed fills and, for each
// stretch of untimed ones, its length.
template <typename Ticks>
std::pair<int, std::vector<int>> RunFills(NoiseTuner& tuner, int fills, int& call, Ticks ticks) {
  int timed = 0;
  std::vector<int> untimed;
  bool wasTimed = true;
  for (int i = 0; i < fills; ++i, ++call) {
    const NoiseTuner::Pick pick = tuner.Next(kChunk);
    if (pick.timed) {
      ++timed;
      tuner.Record(pick.path, kChunk, ticks(pick.path, call));
    } else {
      if (wasTimed) untimed.push_back(0);
      ++untimed.back();
    }
    wasTimed = pick.timed;
  }
  return {timed, untimed};
}

TEST(NoiseTuner, LaterRoundsOutweighALoadThatCoveredTheFirstOnes) {
  // The widest is the fastest, but the first rounds fall in a stretch of load
  // that makes it the slowest; a later one slows it again.
  const int firstRounds = kThree.count * kTunerRun * kTunerRounds;
  const int oneRound = kThree.count * kTunerRun;
  // The second later round: the fill that starts a round is the one that ends
  // the untimed stretch before it.
  const int loadAgain = firstRounds + (kFirstCheckFills - 1) + oneRound + (2 * kFirstCheckFills - 1);
  const auto ticks = [&](NoisePath p, int call) -> uint64_t {
    const bool loaded = call < firstRounds || (call >= loadAgain && call < loadAgain + oneRound);
    if (p == NoisePath::Avx512) return loaded ? 9000 : 1000;
    return p == NoisePath::Avx2 ? 2000 : 3000;
  };
  NoiseTuner tuner(kThree);
  int call = 0;
  RunFills(tuner, firstRounds, call, ticks);
  ASSERT_TRUE(tuner.Settled());
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);

  // The first later round, clear of the load, moves the choice; the loaded
  // second one does not move it back.
  auto [timed, untimed] = RunFills(tuner, loadAgain + oneRound - call, call, ticks);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);

  // One round after kFirstCheckFills untimed fills, then after twice as many,
  // and so on up to kLastCheckFills.
  const auto [moreTimed, moreUntimed] = RunFills(tuner, 600'000, call, ticks);
  timed += moreTimed;
  untimed.insert(untimed.end(), moreUntimed.begin(), moreUntimed.end());
  std::vector<int> want;
  for (int every = kFirstCheckFills; want.empty() || untimed.size() > want.size() + 1;
       every = std::min(2 * every, kLastCheckFills)) {
    want.push_back(every - 1);  // the fill that starts a round is timed
  }
  want.push_back(untimed.back());  // cut off by the end of the run
  EXPECT_EQ(untimed, want);
  EXPECT_EQ(timed, static_cast<int>(untimed.size() - 1) * oneRound);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);
}

TEST(NoiseTuner, ALaterRoundMovesTheChoiceAtItsEndAlone) {
  NoiseTuner tuner(kThree);
  int call = 0;
  const auto widestSlow = [](NoisePath p, int) -> uint64_t { return p == NoisePath::Avx512 ? 5000 : 2000; };
  RunFills(tuner, kThree.count * kTunerRun * kTunerRounds + kFirstCheckFills - 1, call, widestSlow);
  ASSERT_EQ(tuner.Choice(), NoisePath::Avx2);
  // During the round the untimed smaller fills keep the choice, and stray
  // records are ignored.
  for (int i = 0; i < kThree.count * kTunerRun - 1; ++i) {
    const NoiseTuner::Pick pick = tuner.Next(kChunk);
    ASSERT_TRUE(pick.timed);
    EXPECT_EQ(tuner.Next(kTimedFillPixels - 1).path, NoisePath::Avx2);
    tuner.Record(pick.path == NoisePath::Avx512 ? NoisePath::Vex128 : NoisePath::Avx512, kChunk, 1);
    tuner.Record(pick.path, kChunk, pick.path == NoisePath::Avx512 ? 100 : 2000);
    EXPECT_EQ(tuner.Choice(), NoisePath::Avx2);
  }
  const NoiseTuner::Pick last = tuner.Next(kChunk);
  tuner.Record(last.path, kChunk, last.path == NoisePath::Avx512 ? 100 : 2000);
  EXPECT_EQ(tuner.Choice(), NoisePath::Avx512);
  EXPECT_FALSE(tuner.Next(kChunk).timed);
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
  Tune(tuner, kChunk, [](NoisePath p, int, int) -> uint64_t { return p == NoisePath::Avx512 ? 3000 : 2000; });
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
  const std::vector<NoisePath> order = Tune(tuner, kChunk, [](NoisePath, int, int) -> uint64_t { return 100; });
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
  Tune(tuner, kChunk, [](NoisePath, int fill, int) -> uint64_t { return 1000 + static_cast<uint64_t>(fill); });
  EXPECT_TRUE(tuner.Settled());
  EXPECT_TRUE(NoisePathAvailable(tuner.Choice())) << NoisePathName(tuner.Choice());
}

}  // namespace
}  // namespace ccdsim
