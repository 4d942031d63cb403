// The machine's clocks behind HostClock.
#include "host/session/host_clock.h"

#include <thread>

namespace ccdhost {

// Reads steady_clock, which changes to the wall clock do not move, so the difference of two
// readings is elapsed time in whole milliseconds.
int64_t SteadyClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::chrono::system_clock::time_point SteadyClock::UtcNow() { return std::chrono::system_clock::now(); }

}  // namespace ccdhost
