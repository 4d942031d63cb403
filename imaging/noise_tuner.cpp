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
// 2^32 / golden ratio: set s starts at candidate floor(frac(s / phi) * count),
// which stays evenly spread over any stride of sets, such as a frame's.
constexpr uint32_t kGoldenStep = 2654435769u;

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

int32_t NoiseTuner::Trying() const noexcept {
  const uint32_t spread = (static_cast<uint32_t>(set_) + round_ * uint32_t{kTunerRun}) * kGoldenStep;
  const auto first = static_cast<int32_t>((uint64_t{spread} * static_cast<uint32_t>(candidates_.count)) >> 32);
  return (first + inSet_) % candidates_.count;
}

NoiseTuner::Pick NoiseTuner::Next(int32_t count) noexcept {
  if (candidates_.count == 1 || count < kTimedFillPixels) return {Choice(), false};
  if (settled_ && !checking_) {
    if (++sinceCheck_ < checkEvery_) return {Choice(), false};
    sinceCheck_ = 0;
    checking_ = true;
  }
  return {candidates_.paths[Trying()], true};
}

void NoiseTuner::Record(NoisePath path, int32_t count, uint64_t ticks) noexcept {
  if ((settled_ && !checking_) || count < kTimedFillPixels) return;
  const int32_t trying = Trying();
  if (path != candidates_.paths[trying]) return;
  run_[trying][set_] = (ticks << kPerPixelShift) / static_cast<uint64_t>(count);
  if (++inSet_ < candidates_.count) return;
  inSet_ = 0;
  if (++set_ < kTunerRun) return;
  set_ = 0;
  for (int32_t c = 0; c < candidates_.count; ++c) {
    const uint64_t median = Median(run_[c], kTunerRun);
    if (round_ == 0 || median < best_[c]) best_[c] = median;
  }
  if (++round_ < static_cast<uint32_t>(kTunerRounds)) return;

  // Ties go to the wider path, listed first.
  chosen_ = static_cast<int32_t>(std::min_element(best_, best_ + candidates_.count) - best_);
  if (checking_) checkEvery_ = std::min(2 * checkEvery_, kLastCheckFills);
  settled_ = true;
  checking_ = false;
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
