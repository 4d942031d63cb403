// Connection and option values.
#include "camera/connection.h"

#include <new>

#include "plugin/telvo_ccd_plugin.h"
#include "runtime/time_base.h"

namespace ccdsim {

int32_t OpenCamera(CameraState& camera, int16_t noise, int32_t guideErrors) noexcept {
  // The old buffer is freed before the new one is requested, so pointers handed out earlier are
  // dead even when the allocation fails.
  CloseCamera(camera);
  // Contents left uninitialised: every readout fills what it shows.
  camera.frameBuffer = new (std::nothrow) uint16_t[kFramePixels];
  if (camera.frameBuffer == nullptr) return ErrOutOfMemory;

  camera.noiseOn = noise;
  camera.guideErrorMode = guideErrors;
  camera.binX = 1;
  camera.binY = 1;
  // delayOn is left out of this reset, so a "Delay" stored while closed survives the open.
  camera.deadline = 0;
  camera.subframeX = camera.subframeY = 0;
  camera.subframeWidth = camera.subframeHeight = 0;
  camera.shutterOpen = camera.exposing = camera.readingOut = 0;
  return ResultOk;
}

void CloseCamera(CameraState& camera) noexcept {
  delete[] camera.frameBuffer;
  // Null is what SetRunOptions reads as closed, and it turns a second close into a delete[] of
  // null, which does nothing.
  camera.frameBuffer = nullptr;
}

int32_t SetRunOptions(CameraState& camera, int16_t delay) noexcept {
  camera.delayOn = delay;
  return camera.frameBuffer == nullptr ? ErrNotOpen : ResultOk;
}

void WaitDelay(const CameraState& camera) noexcept {
  if (camera.delayOn == 0) return;
  const int64_t start = ElapsedMs();
  // The clock is read again after each sleep, so an early wake only shortens the next one: 300 ms
  // in, it sleeps another 200.
  for (int64_t now = start; now < start + kDelayMs; now = ElapsedMs()) {
    SleepForMs(start + kDelayMs - now);
  }
}

}  // namespace ccdsim
