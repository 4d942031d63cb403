// Real time base: a monotonic clock whose zero point is taken when the module
// is loaded, so every object of the module shares it.
#include "runtime/time_base.h"

#include <chrono>
#include <thread>

namespace ccdsim {
namespace {

using Clock = std::chrono::steady_clock;

// Initialised while the module is loaded, before NewPlugIn can be reached.
const Clock::time_point loadTime = Clock::now();

}  // namespace

int64_t ElapsedMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loadTime).count();
}

void SleepForMs(int64_t ms) noexcept {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace ccdsim
