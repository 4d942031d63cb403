// The Windows time base: zero point at load, milliseconds of the performance
// counter, and a sleep that sleeps. Real clock, so only generous bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/time_base.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ccdsim {
namespace {

int64_t Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

int64_t CounterToMs(int64_t ticks) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return ticks * 1000 / frequency.QuadPart;
}

// Milliseconds since this process was created, from the system's 100-ns clock.
int64_t ProcessAgeMs() {
  FILETIME created, exited, kernel, user, now;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  GetSystemTimeAsFileTime(&now);
  const auto value = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (value(now) - value(created)) / 10000;
}

TEST(WindowsTimeBase, ZeroPointIsTakenWhenTheModuleIsLoaded) {
  // The time base is linked into this program, so it was "loaded" with it: not
  // before the process existed (a counter since boot would be far larger).
  const int64_t elapsed = ElapsedMs();
  const int64_t age = ProcessAgeMs();
  EXPECT_GE(elapsed, 0);
  // The system clock ticks in up to 16 ms steps; allow two of them.
  EXPECT_LE(elapsed, age + 32) << "process age " << age << " ms";
}

TEST(WindowsTimeBase, CountsMillisecondsOfThePerformanceCounter) {
  const int64_t before0 = Counter();
  const int64_t start = ElapsedMs();
  const int64_t after0 = Counter();
  SleepForMs(300);
  const int64_t before1 = Counter();
  const int64_t end = ElapsedMs();
  const int64_t after1 = Counter();
  // Whatever the scheduler did between the reads, the elapsed count lies
  // between the shortest and the longest counter interval that bracket it.
  EXPECT_GE(end - start, CounterToMs(before1 - after0) - 1);
  EXPECT_LE(end - start, CounterToMs(after1 - before0) + 1);
  // Sleep may wake up to one system tick early on the counter's scale.
  EXPECT_GE(end - start, 300 - 16);
}

TEST(WindowsTimeBase, SleepForMsReturnsAtOnceForZeroAndNegative) {
  for (const int64_t ms : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    SCOPED_TRACE(ms);
    const int64_t start = ElapsedMs();
    SleepForMs(ms);
    // A wrong conversion would sleep for days; any scheduler delay is far below this.
    EXPECT_LT(ElapsedMs() - start, 10000);
  }
}

}  // namespace
}  // namespace ccdsim
