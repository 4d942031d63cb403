// Taking one frame the way a camera-control host does: delay, start, poll the
// status while exposing, read out in steps while the readout runs, copy pixels.
#ifndef CCDSIM_HOST_SESSION_CAPTURE_H
#define CCDSIM_HOST_SESSION_CAPTURE_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/session/host_clock.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdhost {

inline constexpr int64_t kStatusPollMs = 100;  // also paces ReadImage over the readout
inline constexpr int64_t kMsPerHundredth = 10;

struct ExposureRequest {
  uint32_t durationHundredths = 0;
  int32_t x = 0;  // sensor column of the subframe's first pixel
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bin = 1;  // both axes; only the module's fit check uses it
  bool light = true;
};

struct CapturedFrame {
  std::vector<uint16_t> pixels;  // width * height, row after row
  int32_t x = 0, y = 0, width = 0, height = 0;  // as GetSubframe reports it
  int32_t bin = 1;  // sensor pixels per pixel on each axis: 1 as captured, more after BinFrame
  double pixelWidthUm = 0.0, pixelHeightUm = 0.0;  // of these pixels, from GetPixelSize
  bool light = true;
  double exposureSeconds = 0.0;
  std::chrono::system_clock::time_point startUtc;
};

// What the capture is doing, for a display. Every callback may be called many times.
class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  virtual void OnWaitDelay() {}
  virtual void OnExposing(int64_t msLeft) { (void)msLeft; }
  virtual void OnReading(int32_t percent) { (void)percent; }
  virtual void OnFrameDone() {}
};

// Runs one exposure on an open camera. Throws HostError naming the operation
// and the result code when the module refuses, or when it never finishes.
CapturedFrame CaptureFrame(CTelvoCCDPlugIn& camera, const ExposureRequest& request, HostClock& clock,
                           CaptureObserver& observer);

}  // namespace ccdhost

#endif
