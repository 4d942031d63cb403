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
// Each candidate is timed on kTunerRun fills in a row (a full frame's calls),
// kTunerRounds times over: long enough for the clock and the vector units to
// settle into the host's cadence on it, and in rounds so that a stretch of load
// from elsewhere, or the first frames of a process, cannot fall on one alone.
inline constexpr int32_t kTunerRun = 20;
inline constexpr int32_t kTunerRounds = 4;

// The candidates take turns, widest first; once each has had its rounds, the
// one whose best run has the least median time per pixel runs from then on.
// The median fill is the typical one at the host's cadence, pauses included;
// the best run is the one least slowed by the rest of the machine, which only
// ever adds time. Until then, untimed fills take the widest. State of one
// object, changed only by its own calls: nothing is shared between objects or
// threads.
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
  Pick Next(int32_t count) const noexcept;
  // A timed fill of `count` pixels on the path Next gave took `ticks`.
  void Record(NoisePath path, int32_t count, uint64_t ticks) noexcept;

  bool Settled() const noexcept { return settled_; }
  // The chosen path once settled; the widest candidate until then.
  NoisePath Choice() const noexcept { return candidates_.paths[chosen_]; }

 private:
  NoiseCandidates candidates_;
  int32_t trying_ = 0;  // the candidate being timed
  int32_t inRun_ = 0;   // its fills in this run
  int32_t round_ = 0;
  int32_t chosen_ = 0;
  bool settled_ = false;
  uint64_t run_[kTunerRun] = {};  // ticks per 1024 pixels
  uint64_t best_[kMaxNoiseCandidates] = {};  // least run median so far
};

// A cheap, steady tick count for timing fills against each other (the TSC on x86).
uint64_t NoiseTicks() noexcept;

// FillNoise on the tuner's path, timing the fill when the tuner asks for it.
void FillNoise(NoiseTuner& tuner, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
