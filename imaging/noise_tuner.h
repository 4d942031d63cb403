// The choice of noise path for one camera object, made by timing the
// readout's own fills on this CPU at the host's own cadence. Every path gives
// the same bits, so the choice can never show in a frame.
#ifndef CCDSIM_IMAGING_NOISE_TUNER_H
#define CCDSIM_IMAGING_NOISE_TUNER_H

#include <cstdint>

#include "imaging/noise_paths.h"

namespace ccdsim {

// Fills smaller than this are too quick to time against the clock's reads and
// take the current choice untimed; a full frame's ReadImage calls fill 19,660.
inline constexpr int32_t kTimedFillPixels = 4096;
// The candidates are timed in sets, one fill on each in a row, kTunerRun sets
// to a round and kTunerRounds rounds: each round gives every candidate a
// median of kTunerRun fills, and the rounds let a short stretch of load from
// elsewhere fall on one round alone.
inline constexpr int32_t kTunerRun = 20;
inline constexpr int32_t kTunerRounds = 4;
// Once settled, one more round after this many fills large enough to time,
// the interval doubling up to the last: a stretch of load that covered every
// round at the start (one lasted half a second, a process's first 500 frames)
// is outweighed by the next round outside it. A round costs about 3.5 full
// frames' worth of fills on the slower paths: once in 50 frames at first, once
// in 6,600 at last.
inline constexpr int32_t kFirstCheckFills = 1024;
inline constexpr int32_t kLastCheckFills = 1 << 17;

// Within a set the candidates follow each other at once, so a slow stretch of
// the machine (work on a neighbouring core slows 512-bit code more than
// 256-bit code; the first frames of a process slow all) falls on all alike;
// timed a frame at a time each instead, one candidate's whole run could fall in
// such a stretch and lose there. Each set starts on a candidate spread by the
// golden ratio, so that no candidate always takes a frame's first fill after
// a pause, whatever the number of fills to a frame. Once the first rounds are
// done, the candidate whose best round so far has the least median time per
// pixel runs, until a later round says otherwise: the median fill is the
// typical one at the host's cadence, the best round the one least slowed by
// the rest of the machine, which only ever adds time. Until then, untimed
// fills take the widest. State of one object, changed only by its own calls:
// nothing is shared between objects or threads.
class NoiseTuner {
 public:
  // The candidates of this CPU.
  NoiseTuner() noexcept;
  // Given candidates, for tests; more than kMaxNoiseCandidates are cut off.
  explicit NoiseTuner(const NoiseCandidates& candidates) noexcept;

  struct Pick {
    NoisePath path;
    bool timed;  // Record the fill's ticks
  };
  // The path for a fill of `count` pixels, and whether it is to be timed.
  Pick Next(int32_t count) noexcept;
  // A timed fill of `count` pixels on the path Next gave took `ticks`.
  void Record(NoisePath path, int32_t count, uint64_t ticks) noexcept;

  // The first rounds are done and a choice made (later rounds may change it).
  bool Settled() const noexcept { return settled_; }
  // The chosen path once settled; the widest candidate until then.
  NoisePath Choice() const noexcept { return candidates_.paths[chosen_]; }

 private:
  // The candidate the set's `inSet_`-th fill goes to.
  int32_t Trying() const noexcept;

  NoiseCandidates candidates_;
  int32_t inSet_ = 0;  // fills of this set done
  int32_t set_ = 0;    // sets of this round done
  uint32_t round_ = 0;  // rounds done
  int32_t chosen_ = 0;
  bool settled_ = false;
  bool checking_ = false;  // in a later round
  int32_t sinceCheck_ = 0;  // fills large enough to time since the last round
  int32_t checkEvery_ = kFirstCheckFills;
  uint64_t run_[kMaxNoiseCandidates][kTunerRun] = {};  // this round's ticks per 1024 pixels
  uint64_t best_[kMaxNoiseCandidates] = {};  // least round median so far
};

// A cheap, steady tick count for timing fills against each other (the TSC on x86).
uint64_t NoiseTicks() noexcept;

// FillNoise on the tuner's path, timing the fill when the tuner asks for it.
void FillNoise(NoiseTuner& tuner, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
