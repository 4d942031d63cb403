// A time base that moves only when a test moves it, or when the code under
// test sleeps on it.
#include "runtime/time_base.h"
#include "tests/support/fake_clock.h"

namespace ccdsim {
namespace {
int64_t now = 0;
int64_t slept = 0;
int64_t earlyWake = 0;
}  // namespace

int64_t ElapsedMs() noexcept { return now; }

void SleepForMs(int64_t ms) noexcept {
  if (ms <= 0) return;
  now += ms - earlyWake > 1 ? ms - earlyWake : 1;
  slept += ms;
}

namespace fake_clock {
void Set(int64_t ms) noexcept {
  now = ms;
  slept = 0;
  earlyWake = 0;
}
void Advance(int64_t ms) noexcept { now += ms; }
int64_t Now() noexcept { return now; }
int64_t Slept() noexcept { return slept; }
void SetEarlyWake(int64_t early) noexcept { earlyWake = early; }
}  // namespace fake_clock

}  // namespace ccdsim
