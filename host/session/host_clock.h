// The host's view of time: a monotonic millisecond clock to pace polling, a way
// to wait, and the wall clock for frame dates. Tests substitute a fake one.
#ifndef CCDSIM_HOST_SESSION_HOST_CLOCK_H
#define CCDSIM_HOST_SESSION_HOST_CLOCK_H

#include <chrono>
#include <cstdint>

namespace ccdhost {

class HostClock {
 public:
  virtual ~HostClock() = default;
  // Milliseconds on a monotonic clock with an arbitrary zero.
  virtual int64_t NowMs() = 0;
  // Waits about `ms` milliseconds (nothing for ms <= 0).
  virtual void SleepMs(int64_t ms) = 0;
  // Current UTC time, for DATE-OBS.
  virtual std::chrono::system_clock::time_point UtcNow() = 0;
};

// The real clocks of the machine.
class SteadyClock final : public HostClock {
 public:
  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;
  std::chrono::system_clock::time_point UtcNow() override;
};

}  // namespace ccdhost

#endif
