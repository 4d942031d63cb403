// Timing the candidates on the readout's own fills, and keeping the fastest.
#include "imaging/noise_tuner.h"

#include <algorithm>
#include <chrono>

#include "imaging/noise.h"

#if CCDSIM_NOISE_X86
#include <x86intrin.h>
#endif

namespace ccdsim {
namespace {

// Times are compared per 1024 pixels, so fills of different sizes compare.
constexpr int kPerPixelShift = 10;

// Reorders values.
uint64_t Median(uint64_t* values, int32_t n) noexcept {
  std::nth_element(values, values + n / 2, values + n);
  return values[n / 2];
}

NoiseCandidates Clamped(NoiseCandidates c) noexcept {
  c.count = std::clamp(c.count, int32_t{0}, kMaxNoiseCandidates);
  if (c.count == 0) c = {{NoisePath::Portable}, 1};
  return c;
}

}  // namespace

NoiseTuner::NoiseTuner() noexcept : NoiseTuner(CandidatesFor(ThisCpu())) {}

NoiseTuner::NoiseTuner(const NoiseCandidates& candidates) noexcept
    : candidates_(Clamped(candidates)), settled_(candidates_.count == 1) {}

NoiseTuner::Pick NoiseTuner::Next(int32_t count) const noexcept {
  if (settled_ || count < kTimedFillPixels) return {Choice(), false};
  return {candidates_.paths[trying_], true};
}

void NoiseTuner::Record(NoisePath path, int32_t count, uint64_t ticks) noexcept {
  if (settled_ || count < kTimedFillPixels || path != candidates_.paths[trying_]) return;
  run_[inRun_] = (ticks << kPerPixelShift) / static_cast<uint64_t>(count);
  if (++inRun_ < kTunerRun) return;
  inRun_ = 0;
  const uint64_t median = Median(run_, kTunerRun);
  if (round_ == 0 || median < best_[trying_]) best_[trying_] = median;
  if (++trying_ < candidates_.count) return;
  trying_ = 0;
  if (++round_ < kTunerRounds) return;

  // Ties go to the wider path, listed first.
  chosen_ = static_cast<int32_t>(std::min_element(best_, best_ + candidates_.count) - best_);
  settled_ = true;
}

uint64_t NoiseTicks() noexcept {
#if CCDSIM_NOISE_X86
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void FillNoise(NoiseTuner& tuner, uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept {
  const NoiseTuner::Pick pick = tuner.Next(count);
  if (!noiseOn || !pick.timed) return FillNoise(pick.path, first, count, noiseOn, rngState);
  const uint64_t start = NoiseTicks();
  FillNoiseWith(pick.path, first, count, rngState);
  tuner.Record(pick.path, count, NoiseTicks() - start);
}

}  // namespace ccdsim
