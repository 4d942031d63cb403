// A time base that moves only with the module's own calls: each reading is a
// fixed step past the last, and a sleep moves it by its length. The same calls
// then see the same times on every target, so the frames of clock-driven
// settings (the sinusoidal guide errors) can be compared between builds.
#include <atomic>

#include "runtime/time_base.h"

namespace ccdsim {
namespace {

// Not a divisor of the sinusoid's period, so the readouts meet many phases.
constexpr int64_t kStepMs = 997;
std::atomic<int64_t> now{0};

}  // namespace

int64_t ElapsedMs() noexcept { return now.fetch_add(kStepMs) + kStepMs; }

void SleepForMs(int64_t ms) noexcept {
  if (ms > 0) now.fetch_add(ms);
}

}  // namespace ccdsim
