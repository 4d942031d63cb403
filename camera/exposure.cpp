// Exposure timing on the 64-bit time base.
#include "camera/exposure.h"

#include "plugin/telvo_ccd_plugin.h"

namespace ccdsim {

bool SubframeFits(const ExposureRequest& r) noexcept {
  if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0) return false;
  if (r.binX < 1 || r.binY < 1) return false;
  // 64-bit products: no 32-bit request can overflow them.
  const int64_t endX = (int64_t{r.x} + r.width) * r.binX;
  const int64_t endY = (int64_t{r.y} + r.height) * r.binY;
  return endX <= kSensorWidth && endY <= kSensorHeight;
}

int32_t StartExposure(CameraState& camera, const ExposureRequest& r, int64_t nowMs) noexcept {
  if (!SubframeFits(r)) return ErrBadSubframe;
  camera.subframeX = r.x;
  camera.subframeY = r.y;
  camera.subframeWidth = r.width;
  camera.subframeHeight = r.height;
  // Flags answer 0 or 1, whatever non-zero value came in.
  camera.shutterOpen = r.light != 0 ? 1 : 0;
  camera.lightFrame = camera.shutterOpen;
  camera.exposing = 1;
  camera.readingOut = 0;
  camera.pixelsRead = 0;
  camera.deadline = nowMs + int64_t{r.duration} * kMsPerDurationUnit;
  return ResultOk;
}

StatusReport PollStatus(CameraState& camera, int64_t nowMs) noexcept {
  StatusReport report{StatusIdle, camera.shutterOpen};
  if (camera.exposing != 0) {
    report.status = StatusExposing;
    if (nowMs > camera.deadline) {
      camera.shutterOpen = 0;
      camera.exposing = 0;
      camera.readingOut = 1;
      // From the exposure's deadline, not the poll: a late poller finds the readout over.
      camera.deadline += kReadoutMs;
      report = {StatusReading, 0};
    }
  } else if (camera.readingOut != 0) {
    report.status = StatusReading;
    if (nowMs > camera.deadline) {
      camera.readingOut = 0;
      camera.deadline = 0;
      report.status = StatusIdle;
    }
  }
  return report;
}

void AbortExposure(CameraState& camera) noexcept { camera.deadline = 0; }

}  // namespace ccdsim
