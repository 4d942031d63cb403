// Chunked readout over the subframe.
#include "imaging/readout.h"

#include <algorithm>

#include "imaging/frame.h"
#include "imaging/noise.h"
#include "imaging/star_field.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdsim {
namespace {

// `fill(first, count, noiseOn)` fills the noise floor from rngState; the stars
// are added as `rows`.
template <typename Fill>
ReadoutReport Step(CameraState& camera, int64_t nowMs, uint32_t& rngState, StarRows rows, Fill fill) noexcept {
  // Closed: nothing to fill, and done so that a host's read loop ends.
  if (camera.frameBuffer == nullptr) return {ErrNotOpen, 1, 0};

  const int32_t total = camera.subframeWidth * camera.subframeHeight;
  // An empty subframe (also the state right after Open) is complete at once.
  if (total <= 0) return {ResultOk, 1, 100};

  // At least one pixel a call, so that frames under 20 pixels finish too.
  const int32_t chunk = std::max(total / kReadoutSteps, 1);
  // Open keeps pixelsRead while StartExposure resets it: never trust it past total.
  const int32_t start = std::min(camera.pixelsRead, total);
  const bool noise = camera.noiseOn != 0;

  const int32_t filled = std::min(chunk, total - start);
  fill(camera.frameBuffer + start, filled, noise);
  camera.pixelsRead = start + filled;

  const int32_t percent = static_cast<int32_t>(int64_t{camera.pixelsRead} * 100 / total);
  if (percent <= kLastPartialPercent) return {ResultOk, 0, percent};

  fill(camera.frameBuffer + camera.pixelsRead, total - camera.pixelsRead, noise);
  camera.pixelsRead = total;

  if (camera.lightFrame != 0) {
    const double offsetX =
        AdvanceGuideErrors(camera.guideErrorMode, nowMs, rngState, camera.driftX, camera.driftY);
    const FrameView frame{camera.frameBuffer, camera.subframeWidth, camera.subframeHeight,
                          camera.subframeX, camera.subframeY};
    StampStarField(frame, offsetX, camera.driftX, camera.driftY, rows);
  }
  return {ResultOk, 1, 100};
}

}  // namespace

ReadoutReport ReadImageStep(CameraState& camera, NoiseTuner& tuner, int64_t nowMs,
                            uint32_t& rngState) noexcept {
  return Step(camera, nowMs, rngState, StarRowsFor(tuner.Choice()), [&](uint16_t* first, int32_t count, bool noise) {
    FillNoise(tuner, first, count, noise, rngState);
  });
}

ReadoutReport ReadImageStepOn(NoisePath path, CameraState& camera, int64_t nowMs,
                              uint32_t& rngState) noexcept {
  return Step(camera, nowMs, rngState, StarRowsFor(path), [&](uint16_t* first, int32_t count, bool noise) {
    FillNoise(path, first, count, noise, rngState);
  });
}

}  // namespace ccdsim
