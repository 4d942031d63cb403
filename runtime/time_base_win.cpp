// Real time base on Windows: the performance counter, with its zero point taken
// when the DLL is loaded. MinGW's steady_clock may follow the wall clock.
#include "runtime/time_base.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ccdsim {
namespace {

int64_t CounterNow() noexcept {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);  // cannot fail since Windows XP
  return now.QuadPart;
}

int64_t CounterFrequency() noexcept {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);  // ticks per second, fixed at boot
  return frequency.QuadPart;
}

// Initialised while the DLL is loaded, before NewPlugIn can be reached.
const int64_t ticksPerSecond = CounterFrequency();
const int64_t loadTicks = CounterNow();

// Sleep takes a 32-bit count and treats 0xFFFFFFFF as "forever".
constexpr int64_t kMaxSleepChunkMs = 0x7FFFFFFF;

}  // namespace

int64_t ElapsedMs() noexcept {
  const int64_t ticks = CounterNow() - loadTicks;
  // Whole seconds and the rest apart: ticks * 1000 would overflow after about
  // 29 years at 10 MHz, but sooner at the higher rates some machines report.
  return ticks / ticksPerSecond * 1000 + ticks % ticksPerSecond * 1000 / ticksPerSecond;
}

void SleepForMs(int64_t ms) noexcept {
  while (ms > 0) {
    const int64_t chunk = ms < kMaxSleepChunkMs ? ms : kMaxSleepChunkMs;
    Sleep(static_cast<DWORD>(chunk));
    ms -= chunk;
  }
}

}  // namespace ccdsim
