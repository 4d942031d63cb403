// The exposure sequence as seen from the host side of the interface.
#include "host/session/capture.h"

#include <algorithm>

#include "host/session/host_error.h"
#include "loader/module_loader.h"

namespace ccdhost {
namespace {

// Beyond this, and kMaxReadSteps calls, the module is taken to be stuck.
constexpr int64_t kStuckMarginMs = 60000;

}  // namespace

CapturedFrame CaptureFrame(CTelvoCCDPlugIn& camera, const ExposureRequest& request, HostClock& clock,
                           CaptureObserver& observer) {
  observer.OnWaitDelay();
  CheckResult("WaitDelay", camera.WaitDelay(0));

  CapturedFrame frame;
  frame.startUtc = clock.UtcNow();
  CheckResult("StartExposure",
              camera.StartExposure(request.durationHundredths, request.x, request.y, request.width,
                                   request.height, request.bin, request.bin, request.light ? 1 : 0, 0, 0));
  const int64_t started = clock.NowMs();
  const int64_t exposureMs = static_cast<int64_t>(request.durationHundredths) * kMsPerHundredth;

  int32_t status = StatusExposing;
  int16_t shutter = 0;
  for (;;) {
    camera.GetStatus(&status, &shutter);
    if (status != StatusExposing) break;
    const int64_t elapsed = clock.NowMs() - started;
    if (elapsed > exposureMs + kStuckMarginMs) throw HostError("the exposure never ended (status stays StatusExposing)");
    observer.OnExposing(std::max<int64_t>(0, exposureMs - elapsed));
    clock.SleepMs(std::min(kStatusPollMs, std::max<int64_t>(1, exposureMs - elapsed)));
  }
  if (status != StatusReading && status != StatusIdle) {
    throw HostError("GetStatus reported " + StatusName(status) + " after the exposure");
  }

  // One readout step per poll while the module's readout time runs, so the
  // progress follows it; once the camera is idle the rest is read at once.
  const int64_t readStarted = clock.NowMs();
  int16_t done = 0;
  int32_t percent = 0;
  for (int32_t steps = 0;; ++steps) {
    if (done == 0) {
      if (steps >= kMaxReadSteps) throw HostError("ReadImage never reported the frame done");
      CheckResult("ReadImage", camera.ReadImage(&done, &percent));
      observer.OnReading(std::clamp(percent, 0, 100));
    }
    if (status == StatusReading) {
      if (clock.NowMs() - readStarted > kStuckMarginMs) throw HostError("the readout never ended (status stays StatusReading)");
      clock.SleepMs(kStatusPollMs);
      camera.GetStatus(&status, &shutter);
    } else if (done != 0) {
      break;
    }
  }

  camera.GetSubframe(&frame.x, &frame.y, &frame.width, &frame.height);
  if (frame.x != request.x || frame.y != request.y || frame.width != request.width ||
      frame.height != request.height) {
    throw HostError("GetSubframe does not report the subframe just exposed");
  }
  // The interface's binning only enters the fit check: the pixels are the
  // sensor's own, whatever request.bin was.
  camera.GetPixelSize(&frame.pixelWidthUm, &frame.pixelHeightUm, 0);
  const uint16_t* buffer = camera.GetImageBuffer();
  if (buffer == nullptr) throw HostError("GetImageBuffer returned null after the readout");
  frame.pixels.assign(buffer, buffer + static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height));
  frame.light = request.light;
  frame.exposureSeconds = static_cast<double>(request.durationHundredths) / 100.0;
  observer.OnFrameDone();
  return frame;
}

}  // namespace ccdhost
