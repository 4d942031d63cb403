// The straightforward readout, kept as the oracle for the fast one: one
// Random15() per pixel through a thread-local generator and full 60 x 60 star
// windows, step by step as the readout is defined.
#ifndef CCDSIM_TESTS_FASTPATH_REFERENCE_READOUT_H
#define CCDSIM_TESTS_FASTPATH_REFERENCE_READOUT_H

#include <cstdint>

#include "camera/camera_state.h"
#include "imaging/frame.h"

namespace ccdsim::reference {

// This thread's reference generator, separate from the module's so that a test
// can start both from the same state and compare them after each call.
uint32_t& ThreadState() noexcept;
int32_t Random15() noexcept;

struct Report {
  int16_t done;
  int32_t percent;
};

// One ReadImage call on `camera`, drawing from ThreadState(). The choices the
// definition leaves open are the module's: a closed camera is left alone and
// reports done, an empty subframe is done at once, and subframes under 20
// pixels fill one pixel a call.
Report ReadImage(CameraState& camera, int64_t nowMs) noexcept;

// One star over its full 60 x 60 window.
void StampStar(const FrameView& frame, double x, double y, double amplitude) noexcept;

// The five stars with their guide-error step, as the last ReadImage call does.
void StampStarField(CameraState& camera, int64_t nowMs) noexcept;

}  // namespace ccdsim::reference

#endif
