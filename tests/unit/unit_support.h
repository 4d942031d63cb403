// Small helpers of the unit suite: comparing whole camera states, running a
// body on a thread whose generator starts at state 1, and a 30-day-old clock.
#ifndef CCDSIM_TESTS_UNIT_UNIT_SUPPORT_H
#define CCDSIM_TESTS_UNIT_UNIT_SUPPORT_H

#include <thread>
#include <tuple>
#include <utility>

#include "camera/camera_state.h"

namespace ccdsim::testing {

// Every field, so that "nothing changed" can be one comparison.
inline auto Fields(const CameraState& s) {
  return std::make_tuple(s.binX, s.binY, s.deadline, s.frameBuffer, s.subframeWidth,
                         s.subframeHeight, s.subframeX, s.subframeY, s.shutterOpen, s.exposing,
                         s.readingOut, s.pixelsRead, s.lightFrame, s.noiseOn, s.guideErrorMode,
                         s.delayOn, s.driftX, s.driftY);
}

// Each thread's generator starts at state 1, so a body run here sees the
// documented sequence from its first draw.
template <typename Body>
void OnFreshThread(Body&& body) {
  std::thread(std::forward<Body>(body)).join();
}

// A host that has been up for 30 days: past 2^31 ms, where a 32-bit count wraps.
inline constexpr int64_t kThirtyDaysMs = int64_t{30} * 86400000;
static_assert(kThirtyDaysMs > (int64_t{1} << 31));

}  // namespace ccdsim::testing

#endif
