// The simulation's one clock. Two definitions exist: the real one, linked into
// the module, and a fake one that unit tests link in its place.
#ifndef CCDSIM_RUNTIME_TIME_BASE_H
#define CCDSIM_RUNTIME_TIME_BASE_H

#include <cstdint>

namespace ccdsim {

// Milliseconds since the module was loaded, from a monotonic clock. 64 bits
// wide so that a host running for months never sees it wrap.
int64_t ElapsedMs() noexcept;

// Blocks the caller for about `ms` milliseconds (no-op for ms <= 0). Callers
// re-read ElapsedMs afterwards: only the time base says when time has passed.
void SleepForMs(int64_t ms) noexcept;

}  // namespace ccdsim

#endif
