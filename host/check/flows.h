// Multi-call procedures shared by several checks: running an exposure to idle
// the way a host polls it, reading a frame out, and canaries in the frame buffer.
#ifndef CCDSIM_HOST_CHECK_FLOWS_H
#define CCDSIM_HOST_CHECK_FLOWS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/check/subject.h"

namespace ccdcheck {

// How often a host polls the status while it waits, in milliseconds.
inline constexpr int kPollIntervalMs = 10;
// A readout that has not reported done after this many ReadImage calls never will.
inline constexpr int kMaxReadCalls = 1000;
// Allowance for a module whose clock counts whole milliseconds, in seconds.
inline constexpr double kClockSlackS = 0.005;
// An exposure still running when a check makes its next calls: 60 s, in hundredths.
inline constexpr uint32_t kLongExposure = 6000;

struct PollSample {
  double t = 0.0;  // probe time when the poll returned
  StatusAnswer answer;
};

struct ExposureRun {
  int32_t result = ResultOk;  // of StartExposure
  double started = 0.0;       // probe time just before StartExposure
  std::vector<PollSample> samples;
};

// "exposing", "reading", "idle"
const char* StatusWord(int32_t status) noexcept;

// Polls until idle. Fails when the status steps back (reading to exposing, or
// away from idle), when one poll goes from exposing to idle without reading
// (`before` is the status of the poll just made, 0 when unknown), when the
// shutter is reported open outside exposing, or when idle is not reached
// `limitS` after `since`.
std::vector<PollSample> PollUntilIdle(Camera& camera, double since, double limitS, const std::string& what,
                                      int32_t before = 0);

// Polls with AbortExposure before each poll until idle, within the tolerance:
// the quick way out of an exposure or a readout phase.
void AbortToIdle(Camera& camera, const std::string& what);

// Starts `e`, which must be accepted unless `refusalAllowed` (then a negative
// result returns at once), and polls it to idle: it must not leave exposing
// before its duration has passed and must be idle within the duration plus the
// tolerance. The shutter must be open exactly while a light frame exposes, and
// closed throughout a dark one.
ExposureRun ExposeToIdle(Camera& camera, const Exposure& e, bool refusalAllowed = false);

struct ReadoutRun {
  int calls = 0;
  std::vector<int32_t> percents;
};

// Calls ReadImage until done: each answer ResultOk, done 0 or 1, percentages
// within 0 to 100 and never going down, done within kMaxReadCalls calls and
// only at 100 %.
// Of an `empty` subframe only done within kMaxReadCalls calls is asked.
ReadoutRun ReadOut(Camera& camera, const std::string& what, bool empty = false);

// Exposes `e` to idle and reads it out; the subframe's pixels, packed.
std::vector<uint16_t> TakeFrame(Camera& camera, const Exposure& e);

// Runs `work` on a fresh thread (lane 1) and waits for it.
void OnFreshThread(const std::function<void()>& work);
// Runs both at once, each on a fresh thread with a lane of its own, and waits
// for both.
void OnTwoFreshThreads(const std::function<void()>& first, const std::function<void()>& second);

// A position-dependent pattern, so that shifted or copied pixels show too.
// Canary 1 differs from canary 0 in every bit of every pixel: a pixel found at
// its canary after two readouts, one over each, was never written.
uint16_t CanaryAt(int64_t index, int canary = 0) noexcept;
void FillCanary(uint16_t* pixels, int64_t from, int64_t to, int canary = 0) noexcept;
// The first index in [from, to) that lost its canary, or -1.
int64_t FirstChanged(const uint16_t* pixels, int64_t from, int64_t to, int canary = 0) noexcept;

}  // namespace ccdcheck

#endif
