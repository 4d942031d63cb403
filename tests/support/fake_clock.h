// Test control of the fake time base that unit tests link instead of the real one.
#ifndef CCDSIM_TESTS_FAKE_CLOCK_H
#define CCDSIM_TESTS_FAKE_CLOCK_H

#include <cstdint>

namespace ccdsim::fake_clock {

// Sets the time, forgets earlier sleeps and makes sleeps exact again.
void Set(int64_t ms) noexcept;
void Advance(int64_t ms) noexcept;
int64_t Now() noexcept;
// Total milliseconds requested through SleepForMs since the last Set.
int64_t Slept() noexcept;
// From now on each SleepForMs(ms) moves the clock by only max(1, ms - early):
// a sleep and the time base need not agree, and only the time base counts.
void SetEarlyWake(int64_t early) noexcept;

}  // namespace ccdsim::fake_clock

#endif
