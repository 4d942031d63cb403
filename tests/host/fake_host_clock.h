// A HostClock on the fake time base: the host's waits move the simulation's
// clock, so captures and guiding run in-process without real time passing.
#ifndef CCDSIM_TESTS_HOST_FAKE_HOST_CLOCK_H
#define CCDSIM_TESTS_HOST_FAKE_HOST_CLOCK_H

#include "host/session/host_clock.h"
#include "tests/support/fake_clock.h"

namespace ccdhost_test {

class FakeHostClock final : public ccdhost::HostClock {
 public:
  // 2024-03-20T21:30:00Z plus the fake time.
  static constexpr int64_t kEpochSeconds = 1710970200;

  int64_t NowMs() override { return ccdsim::fake_clock::Now(); }
  void SleepMs(int64_t ms) override {
    if (ms > 0) ccdsim::fake_clock::Advance(ms);
  }
  std::chrono::system_clock::time_point UtcNow() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kEpochSeconds)) +
           std::chrono::milliseconds(ccdsim::fake_clock::Now());
  }
};

}  // namespace ccdhost_test

#endif
