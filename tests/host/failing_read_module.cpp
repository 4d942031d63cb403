// The simulator on a clock that runs a hundred times fast, whose ReadImage
// fails once kGoodFrames frames have been read: a guide run that stops partway,
// in a fraction of a second.
#include <chrono>
#include <new>
#include <thread>

#include "runtime/time_base.h"
#include "tests/support/forwarding_camera.h"

namespace ccdsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSpeedUp = 100;
const Clock::time_point loadTime = Clock::now();

}  // namespace

int64_t ElapsedMs() noexcept {
  return kSpeedUp * std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loadTime).count();
}

void SleepForMs(int64_t ms) noexcept {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / kSpeedUp));
}

}  // namespace ccdsim

namespace {

// Calibration takes fewer frames than this, so guide frames come before the failure.
constexpr int kGoodFrames = 16;

class FailingReadCamera final : public ccdsim::testing::ForwardingCamera {
 public:
  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override {
    if (framesRead_ >= kGoodFrames) return ErrNotOpen;
    const int32_t result = ForwardingCamera::ReadImage(done, percent);
    if (done != nullptr && *done != 0) ++framesRead_;
    return result;
  }

 private:
  int framesRead_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CTelvoCCDPlugIn* NewPlugIn() noexcept {
  return new (std::nothrow) FailingReadCamera();
}

extern "C" __attribute__((visibility("default"))) void DeletePlugIn(CTelvoCCDPlugIn* camera) noexcept {
  delete camera;
}
