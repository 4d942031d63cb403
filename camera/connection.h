// Connecting, disconnecting and the option values.
#ifndef CCDSIM_CAMERA_CONNECTION_H
#define CCDSIM_CAMERA_CONNECTION_H

#include <cstdint>

#include "camera/camera_state.h"

namespace ccdsim {

// Releases any earlier buffer, allocates a fresh one, takes the connect option
// values and puts the exposure state back to idle. ResultOk, or ErrOutOfMemory
// with the camera closed and every other field unchanged.
int32_t OpenCamera(CameraState& camera, int16_t noise, int32_t guideErrors) noexcept;

// Releases the frame buffer; nothing else changes. Harmless when closed.
void CloseCamera(CameraState& camera) noexcept;

// Stores "Delay" whether open or not; ErrNotOpen while closed.
int32_t SetRunOptions(CameraState& camera, int16_t delay) noexcept;

// With "Delay" on, returns no sooner than kDelayMs after it was called,
// sleeping rather than spinning.
void WaitDelay(const CameraState& camera) noexcept;

}  // namespace ccdsim

#endif
