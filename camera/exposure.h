// The exposure sequence: subframe checks, then exposing -> reading -> idle as
// the host polls. Time comes in as `nowMs` from the caller's one clock read.
#ifndef CCDSIM_CAMERA_EXPOSURE_H
#define CCDSIM_CAMERA_EXPOSURE_H

#include <cstdint>

#include "camera/camera_state.h"

namespace ccdsim {

struct ExposureRequest {
  uint32_t duration = 0;  // hundredths of a second
  int32_t x = 0, y = 0;   // sensor column and row of the first pixel
  int32_t width = 0, height = 0;
  int32_t binX = 1, binY = 1;  // enter the fit check only
  int16_t light = 0;           // non-zero opens the shutter
};

// True when the request lies on the sensor: non-negative origin and size,
// binning of at least 1, and the binned end within the sensor (64-bit math).
bool SubframeFits(const ExposureRequest& request) noexcept;

// ResultOk and a new exposure over whatever was running, or ErrBadSubframe
// with nothing changed.
int32_t StartExposure(CameraState& camera, const ExposureRequest& request, int64_t nowMs) noexcept;

struct StatusReport {
  int32_t status;       // StatusExposing, StatusReading or StatusIdle
  int16_t shutterOpen;  // 1 only while a light frame exposes
};

// Reports the state, making at most one transition when its deadline has passed.
StatusReport PollStatus(CameraState& camera, int64_t nowMs) noexcept;

// Ends the current phase at the next poll.
void AbortExposure(CameraState& camera) noexcept;

}  // namespace ccdsim

#endif
