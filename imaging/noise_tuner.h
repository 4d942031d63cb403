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
// Each candidate is timed on kTunerRun fills in a row, kTunerRounds times over,
// so that a stretch of load from elsewhere cannot fall on one candidate alone.
inline constexpr int32_t kTunerRun = 3;
inline constexpr int32_t kTunerRounds = 3;
inline constexpr int32_t kTunerSamples = kTunerRun * kTunerRounds;

// The candidates take turns, widest first; once each has kTunerSamples timed
// fills, the one with the least median time per pixel runs from then on. The
// median is the typical fill at the host's cadence: it drops the first fill
// after each switch and an interrupt. Until then, untimed fills take the
// widest. State of one object, changed only by its own calls: nothing is
// shared between objects or threads.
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
  int32_t taken_ = 0;   // each candidate's samples from the rounds before this one
  int32_t chosen_ = 0;
  bool settled_ = false;
  uint64_t samples_[kMaxNoiseCandidates][kTunerSamples] = {};  // ticks per 1024 pixels
};

// A cheap, steady tick count for timing fills against each other (the TSC on x86).
uint64_t NoiseTicks() noexcept;

// FillNoise on the tuner's path, timing the fill when the tuner asks for it.
void FillNoise(NoiseTuner& tuner, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
