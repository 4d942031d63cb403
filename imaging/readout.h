// The readout: each call fills about a twentieth of the subframe with the noise
// floor; the call that passes 95 % completes it and stamps a light frame's stars.
#ifndef CCDSIM_IMAGING_READOUT_H
#define CCDSIM_IMAGING_READOUT_H

#include <cstdint>

#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
#include "imaging/noise_tuner.h"

namespace ccdsim {

inline constexpr int32_t kReadoutSteps = 20;
inline constexpr int32_t kLastPartialPercent = 95;  // above this, a call completes the frame

struct ReadoutReport {
  int32_t result;  // ResultOk, or ErrNotOpen with nothing touched
  int16_t done;
  int32_t percent;
};

// One ReadImage step, the noise drawn on the path `tuner` (the object's own)
// picks. `nowMs` feeds the sinusoid; `rngState` is the calling thread's
// generator state, loaded and stored once by the caller.
ReadoutReport ReadImageStep(CameraState& camera, NoiseTuner& tuner, int64_t nowMs,
                            uint32_t& rngState) noexcept;

// The same step with the noise drawn on `path` (falling back to portable where
// unavailable), for the tests and benchmarks that force one.
ReadoutReport ReadImageStepOn(NoisePath path, CameraState& camera, int64_t nowMs,
                              uint32_t& rngState) noexcept;

}  // namespace ccdsim

#endif
