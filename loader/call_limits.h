// How long a host lets one call into a module run. The checker fails a call
// that overruns its limit; a driver takes a call still running at the hang
// point to be hung and ends the module's process.
#ifndef CCDSIM_LOADER_CALL_LIMITS_H
#define CCDSIM_LOADER_CALL_LIMITS_H

#include <algorithm>

namespace ccdhost {

enum class CallLimit {
  kStatus,  // GetStatus, polled while exposing and reading
  kCall,    // every other operation, loading and unloading included
  kDelay,   // WaitDelay, which may hold the caller on purpose
};

inline constexpr double kStatusLimitS = 0.1;
inline constexpr double kCallLimitS = 1.0;
inline constexpr double kDelayLimitS = 10.0;
// A call that has not returned by its limit plus this much (at least) is hung.
inline constexpr double kHangGraceS = 1.0;
// Slack beyond an exposure's duration for the module to stop exposing.
inline constexpr double kExposureToleranceS = 5.0;

constexpr double LimitS(CallLimit kind) noexcept {
  switch (kind) {
    case CallLimit::kStatus: return kStatusLimitS;
    case CallLimit::kCall: return kCallLimitS;
    case CallLimit::kDelay: return kDelayLimitS;
  }
  return kCallLimitS;
}

// When a call of this kind counts as hung: its limit, plus the grace or the limit again.
constexpr double HungAfterS(CallLimit kind) noexcept { return LimitS(kind) + std::max(kHangGraceS, LimitS(kind)); }

}  // namespace ccdhost

#endif
