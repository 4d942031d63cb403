// The exposure sequence: subframe refusal, poll-by-poll timing, abort, and
// deadlines on the 64-bit time base, on the fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "camera/exposure.h"
#include "plugin/simulator_plugin.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

using testing::Fields;
using testing::kThirtyDaysMs;

// Checks the exposure state machine at two levels. The subframe cases call the free functions on a
// bare CameraState with explicit times, while the timing tests go through the plug-in interface
// and set the fake clock before each call. A start fixes a deadline of duration x 10 ms, and
// polling with GetStatus then moves the camera from exposing to reading to idle. A poll must be
// strictly past a deadline to move on, and moves one phase at most, so the order and number of
// polls matter as much as their times. The camera is never opened here, since timing does not
// depend on a frame buffer.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// ---------------------------------------------------------------------------
// Subframe checks
// ---------------------------------------------------------------------------

struct SubframeCase {
  const char* what;
  int32_t x, y, width, height, binX, binY;
  // The verdict expected from SubframeFits and StartExposure alike, so the two cannot drift apart.
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SubframeCase; failures then show the case's name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const SubframeCase& c) { return os << c.what; }

class SubframeCheck : public ::testing::TestWithParam<SubframeCase> {};

// Runs each request against a camera that is already exposing, so a refusal has a running
// exposure, counters and drift to preserve.
TEST_P(SubframeCheck, AcceptsOnlySubframesOnTheSensorAndRefusalChangesNothing) {
  const SubframeCase& c = GetParam();
  CameraState camera;
  uint16_t buffer[1] = {};
  camera.frameBuffer = buffer;  // identity only; nothing is read out here
  // Values other than the defaults, so that a refusal which reset the state would show up in the
  // comparison below.
  camera.noiseOn = 1;
  camera.driftX = 1.25;
  ASSERT_EQ(StartExposure(camera, {150, 10, 20, 30, 40, 1, 1, 1}, 1000), ResultOk);
  // A marker for both outcomes: an accepted start must clear it to 0, a refused one must leave it
  // at 77.
  camera.pixelsRead = 77;
  const CameraState before = camera;

  // Duration, light flag and start time all differ from the first exposure's, so even a partial
  // store by a refused start changes a compared value.
  const ExposureRequest request{999, c.x, c.y, c.width, c.height, c.binX, c.binY, 0};
  EXPECT_EQ(SubframeFits(request), c.accepted);
  const int32_t result = StartExposure(camera, request, 5000);
  if (c.accepted) {
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(camera.subframeX, c.x);
    EXPECT_EQ(camera.subframeY, c.y);
    EXPECT_EQ(camera.subframeWidth, c.width);
    EXPECT_EQ(camera.subframeHeight, c.height);
    EXPECT_EQ(camera.pixelsRead, 0);
    // Binning only enters the check.
    EXPECT_EQ(camera.binX, 1);
    EXPECT_EQ(camera.binY, 1);
  } else {
    EXPECT_EQ(result, ErrBadSubframe);
    // Compares against the copy taken just before the request, so a field written before the check
    // failed is caught too.
    EXPECT_EQ(Fields(camera), Fields(before));
  }
}

// The far edge is (x + width) x binX against 768, and likewise 512 for rows: 384 x 2 = 768 fits,
// 385 x 2 = 770 does not. Limits on the far edge alone are not enough: x 100 with width -50 ends
// at 50, and a binning of -1 gives -768, yet both must be refused. The wrapping cases need wide
// arithmetic: (1 + 2) x 1431655766 is 2^32 + 2, which 32 bits would reduce to an acceptable 2.
INSTANTIATE_TEST_SUITE_P(
    Requests, SubframeCheck,
    ::testing::Values(
        SubframeCase{"full frame", 0, 0, 768, 512, 1, 1, true},
        SubframeCase{"one column too far", 1, 0, 768, 512, 1, 1, false},
        SubframeCase{"half width binned 2", 0, 0, 384, 512, 2, 1, true},
        SubframeCase{"385 binned 2", 0, 0, 385, 512, 2, 1, false},
        SubframeCase{"half height binned 2", 0, 0, 768, 256, 1, 2, true},
        SubframeCase{"257 rows binned 2", 0, 0, 768, 257, 1, 2, false},
        SubframeCase{"one row too far", 0, 1, 768, 512, 1, 1, false},
        SubframeCase{"last pixel", 767, 511, 1, 1, 1, 1, true},
        SubframeCase{"empty at the far corner", 768, 512, 0, 0, 1, 1, true},
        SubframeCase{"empty at the origin", 0, 0, 0, 0, 1, 1, true},
        SubframeCase{"negative x", -1, 0, 10, 10, 1, 1, false},
        SubframeCase{"negative y", 0, -1, 10, 10, 1, 1, false},
        SubframeCase{"negative width", 100, 0, -50, 10, 1, 1, false},
        SubframeCase{"negative height", 0, 100, 10, -50, 1, 1, false},
        SubframeCase{"negative x, width ending at 768", -100, 0, 868, 10, 1, 1, false},
        SubframeCase{"negative y, height ending at 512", 0, -100, 10, 612, 1, 1, false},
        SubframeCase{"most negative x", kMin, 0, 10, 10, 1, 1, false},
        SubframeCase{"binX 0", 0, 0, 768, 512, 0, 1, false},
        SubframeCase{"binY 0", 0, 0, 768, 512, 1, 0, false},
        SubframeCase{"binX -1", 0, 0, 768, 512, -1, 1, false},
        SubframeCase{"binY -2", 0, 0, 10, 1000, 1, -2, false},
        SubframeCase{"x + width wraps to negative", kMax, 0, 1, 1, 1, 1, false},
        SubframeCase{"width + x wraps to negative", 1, 0, kMax, 1, 1, 1, false},
        SubframeCase{"y + height wraps to negative", 0, kMax, 1, 1, 1, 1, false},
        SubframeCase{"both maximal", kMax, kMax, kMax, kMax, 1, 1, false},
        SubframeCase{"width x binX wraps to 0", 0, 0, 65536, 1, 65536, 1, false},
        SubframeCase{"height x binY wraps to 0", 0, 0, 1, 65536, 1, 65536, false},
        SubframeCase{"(x + width) x binX wraps to 2", 1, 0, 2, 1, 1431655766, 1, false},
        SubframeCase{"width 2^30 binned 4 wraps to 0", 0, 0, 1 << 30, 1, 4, 1, false},
        SubframeCase{"huge binning of a small frame", 0, 0, 1, 1, kMax, kMax, false}));

// ---------------------------------------------------------------------------
// Timing through the plug-in object on the fake clock
// ---------------------------------------------------------------------------

struct Poll {
  int32_t status;
  int16_t shutter;
  // EXPECT_EQ needs this; status and shutter must both match.
  bool operator==(const Poll&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Poll& p) {
  return os << "{status " << p.status << ", shutter " << p.shutter << "}";
}

// Each test gets a new plug-in with the clock at 0, so no deadline or phase carries over between
// tests. Calls go through the interface reference, as a host's would.
class ExposureTiming : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock::Set(0); }

  // Sets the clock to an absolute time and polls once. The poll itself can advance the phase, so
  // two calls with the same time may rightly give different answers.
  Poll PollAt(int64_t ms) {
    fake_clock::Set(ms);
    // Neither -1 is an expected value, so a GetStatus that wrote nothing would fail the
    // comparison.
    Poll p{-1, -1};
    camera.GetStatus(&p.status, &p.shutter);
    return p;
  }
  // Starts a full, unbinned frame, which always passes the subframe check. The duration is in
  // units of 10 ms, so 150 means 1500 ms.
  int32_t StartAt(int64_t ms, uint32_t duration, int16_t light = 1) {
    fake_clock::Set(ms);
    return camera.StartExposure(duration, 0, 0, 768, 512, 1, 1, light, 0, 0);
  }

  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
};

// The shutter reads 1 only while a light frame is exposing; reading and idle report 0 for light
// and dark frames alike.
constexpr Poll kExposingOpen{StatusExposing, 1};
constexpr Poll kExposingDark{StatusExposing, 0};
constexpr Poll kReading{StatusReading, 0};
constexpr Poll kIdle{StatusIdle, 0};

// Started at S with duration 150 and polled every 100 ms: 6 up to S + 1500,
// 5 up to S + 3500, then 7 — also when S + 1500 straddles 2^31 ms or the host
// has been up for 30 days.
class PollEvery100Ms : public ExposureTiming,
                       public ::testing::WithParamInterface<std::tuple<int64_t, int16_t>> {};

TEST_P(PollEvery100Ms, ReportsExposingThenReadingThenIdle) {
  const auto [start, light] = GetParam();
  ASSERT_EQ(StartAt(start, 150, light), ResultOk);
  for (int64_t t = start; t <= start + 4000; t += 100) {
    SCOPED_TRACE(::testing::Message() << "poll at S + " << t - start);
    // The 100 ms step lands exactly on both deadlines, so this checks that S + 1500 still exposes
    // and S + 3500 still reads. The first samples beyond them are S + 1600 and S + 3600. The light
    // parameter is only 0 or 1 here, so it serves directly as the expected shutter value.
    const Poll want = t <= start + 1500 ? Poll{StatusExposing, light}
                      : t <= start + 3500 ? kReading
                                          : kIdle;
    EXPECT_EQ(PollAt(t), want);
  }
}

// Four start times with a dark and a light frame each. Starting at 2^31 - 1000 puts the exposure
// deadline at 2^31 + 500, beyond a signed 32-bit clock.
INSTANTIATE_TEST_SUITE_P(StartTimes, PollEvery100Ms,
                         ::testing::Combine(::testing::Values(int64_t{0}, int64_t{12345},
                                                              (int64_t{1} << 31) - 1000,
                                                              kThirtyDaysMs),
                                            ::testing::Values(int16_t{0}, int16_t{1})));

// Both deadlines, start + 1500 and start + 3500, have passed by the first poll, yet it only moves
// from exposing to reading. The second poll, at the same instant, goes idle because the readout is
// timed from the exposure's deadline; timed from the first poll it would last until start + 7000.
TEST_F(ExposureTiming, ALatePollFindsTheReadoutOverAtTheNextPoll) {
  for (const int64_t start : {int64_t{7}, kThirtyDaysMs}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(StartAt(start, 150), ResultOk);
    EXPECT_EQ(PollAt(start + 5000), kReading);
    EXPECT_EQ(PollAt(start + 5000), kIdle);
  }
}

// The deadline equals the start, 4321, and a poll at that very millisecond is not yet past it. The
// readout ends 2000 ms after that deadline, not after the poll at 4322 that noticed it.
TEST_F(ExposureTiming, ZeroDurationReadsAtTheFirstPollPastTheStart) {
  ASSERT_EQ(StartAt(4321, 0), ResultOk);
  EXPECT_EQ(PollAt(4321), kExposingOpen);
  EXPECT_EQ(PollAt(4322), kReading);
  EXPECT_EQ(PollAt(4321 + 2000), kReading);
  EXPECT_EQ(PollAt(4321 + 2001), kIdle);
}

// Every uint32 duration is timed at exactly duration x 10 ms, including those
// whose 32-bit product would wrap.
class DurationTiming : public ExposureTiming, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DurationTiming, EndsExactlyAtDurationTimesTenMs) {
  const uint32_t duration = GetParam();
  const int64_t start = kThirtyDaysMs + 17;
  // Widened before the multiplication: 429496730 x 10 is 2^32 + 4, which in 32 bits would become a
  // 4 ms exposure.
  const int64_t end = start + int64_t{duration} * 10;
  ASSERT_EQ(StartAt(start, duration), ResultOk);
  // The four polls sit on the last millisecond of one phase and the first of the next, so a
  // deadline off by even 1 ms fails.
  EXPECT_EQ(PollAt(end), kExposingOpen);
  EXPECT_EQ(PollAt(end + 1), kReading);
  EXPECT_EQ(PollAt(end + 2000), kReading);
  EXPECT_EQ(PollAt(end + 2001), kIdle);
}

INSTANTIATE_TEST_SUITE_P(Durations, DurationTiming,
                         ::testing::Values(0u, 1u, 150u, 4294967u, 4294968u, 429496730u,
                                           std::numeric_limits<uint32_t>::max()));

// Any nonzero flag means a light frame. 0x100 has a zero low byte, so narrowing the flag to 8 bits
// would turn it into a dark one. From the second pass on, the start replaces an exposure that is
// still running.
TEST_F(ExposureTiming, LightFlagIsReportedAsZeroOrOne) {
  for (const int16_t light : {int16_t{5}, int16_t{-1}, int16_t{0x100}}) {
    SCOPED_TRACE(light);
    ASSERT_EQ(StartAt(100, 150, light), ResultOk);
    EXPECT_EQ(PollAt(200), kExposingOpen);
    EXPECT_EQ(plugin.State().lightFrame, 1);
  }
}

// A scripted host: each step happens at a time; polls name what they must see.
enum class Op { Start, Abort, Poll };
// Start ignores want, Poll ignores duration and Abort ignores both, so scripts leave the unused
// ones empty.
struct Step {
  int64_t atMs;
  Op op;
  Poll want{};           // for Poll
  uint32_t duration = 0;  // for Start
};

// Steps run in the order listed, and several may share one time; a repeated poll then shows a
// phase change that needs no further time.
struct Script {
  const char* what;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const Script& s) { return os << s.what; }

class ScriptedHost : public ExposureTiming, public ::testing::WithParamInterface<Script> {};

// Plays one script on a new plug-in. A failed poll is reported and the script goes on, but a
// refused start ends it, since the later polls would have nothing to measure.
TEST_P(ScriptedHost, SeesTheDocumentedStatuses) {
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "at " << step.atMs << " ms");
    switch (step.op) {
      case Op::Start:
        ASSERT_EQ(StartAt(step.atMs, step.duration), ResultOk);
        break;
      case Op::Abort:
        // AbortExposure takes no time, so the clock is set here; StartAt and PollAt set it
        // themselves.
        fake_clock::Set(step.atMs);
        camera.AbortExposure();
        break;
      case Op::Poll:
        EXPECT_EQ(PollAt(step.atMs), step.want);
        break;
    }
  }
}

constexpr int64_t D = kThirtyDaysMs;

// An abort while exposing acts like a deadline of 0: at 10200 the first poll is past 0 and reads,
// the second is past 2000 and goes idle. An abort while reading skips straight to idle. A new
// start replaces the old timing: begun at 2000 with duration 100 it ends at 3000, so the poll at
// 2600 still exposes although the first exposure would have ended at 2500. Duration 360000 is an
// hour, so reading after one second can only come from the abort.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ScriptedHost,
    ::testing::Values(
        Script{"abort while exposing ends it at the next poll",
               {{10000, Op::Start, {}, 150},
                {10100, Op::Poll, kExposingOpen},
                {10200, Op::Abort},
                {10200, Op::Poll, kReading},
                {10200, Op::Poll, kIdle}}},
        // The readout deadline becomes 2000 ms after load, as on the 32-bit clock.
        Script{"abort early in the module's life waits for 2000 ms",
               {{0, Op::Start, {}, 150},
                {500, Op::Abort},
                {500, Op::Poll, kReading},
                {2000, Op::Poll, kReading},
                {2001, Op::Poll, kIdle}}},
        Script{"abort at time 0 needs a poll past 0",
               {{0, Op::Start, {}, 150},
                {0, Op::Abort},
                {0, Op::Poll, kExposingOpen},
                {1, Op::Poll, kReading},
                {2001, Op::Poll, kIdle}}},
        Script{"abort while reading goes idle at the next poll",
               {{10000, Op::Start, {}, 0},
                {10001, Op::Poll, kReading},
                {10002, Op::Abort},
                {10002, Op::Poll, kIdle}}},
        Script{"abort while idle changes nothing",
               {{0, Op::Poll, kIdle},
                {100, Op::Abort},
                {100, Op::Poll, kIdle},
                {200, Op::Start, {}, 10},
                {300, Op::Poll, kExposingOpen},
                {301, Op::Poll, kReading},
                {2301, Op::Poll, kIdle},
                {2400, Op::Abort},
                {2400, Op::Poll, kIdle},
                {2500, Op::Start, {}, 10},
                {2600, Op::Poll, kExposingOpen}}},
        Script{"start during an exposure times the new one",
               {{1000, Op::Start, {}, 150},
                {2000, Op::Start, {}, 100},
                {2600, Op::Poll, kExposingOpen},
                {3000, Op::Poll, kExposingOpen},
                {3001, Op::Poll, kReading}}},
        Script{"start during the readout exposes again",
               {{1000, Op::Start, {}, 0},
                {1001, Op::Poll, kReading},
                {1500, Op::Start, {}, 50},
                {2000, Op::Poll, kExposingOpen},
                {2001, Op::Poll, kReading},
                {4001, Op::Poll, kIdle}}},
        Script{"30 days up, abort while exposing still works",
               {{D, Op::Start, {}, 360000},
                {D + 1000, Op::Poll, kExposingOpen},
                {D + 1000, Op::Abort},
                {D + 1000, Op::Poll, kReading},
                {D + 1000, Op::Poll, kIdle}}},
        Script{"30 days up, abort while reading still works",
               {{D, Op::Start, {}, 0},
                {D + 1, Op::Poll, kReading},
                {D + 2, Op::Abort},
                {D + 2, Op::Poll, kIdle}}},
        Script{"an exposure straddling 2^31 ms lasts its duration",
               {{(int64_t{1} << 31) - 500, Op::Start, {}, 100},
                {(int64_t{1} << 31) + 500, Op::Poll, kExposingOpen},
                {(int64_t{1} << 31) + 501, Op::Poll, kReading},
                {(int64_t{1} << 31) + 2501, Op::Poll, kIdle}}}));

// The first refusal ends at column 1 + 768 = 769, the second has a binning of 0. Had either been
// accepted, its duration of 10 would have ended at 1100 and the poll at 1500 would no longer see
// an open shutter.
TEST_F(ExposureTiming, RefusedStartLeavesTheRunningExposureUntouched) {
  ASSERT_EQ(camera.StartExposure(150, 10, 20, 30, 40, 1, 1, 1, 0, 0), ResultOk);
  fake_clock::Set(1000);
  EXPECT_EQ(camera.StartExposure(10, 1, 0, 768, 10, 1, 1, 0, 0, 0), ErrBadSubframe);
  EXPECT_EQ(camera.StartExposure(10, 0, 0, 10, 10, 0, 1, 0, 0, 0), ErrBadSubframe);
  int32_t x = -1, y = -1, w = -1, h = -1;
  camera.GetSubframe(&x, &y, &w, &h);
  // Comparing vectors shows all four values in one failure message.
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({10, 20, 30, 40}));
  EXPECT_EQ(PollAt(1500), kExposingOpen);
  EXPECT_EQ(PollAt(1501), kReading);
}

// Duration 1 ends at 10 ms and the readout at 2010, so the last two polls are each 1 ms past a
// deadline.
TEST_F(ExposureTiming, DarkFrameKeepsTheShutterClosedThroughout) {
  ASSERT_EQ(StartAt(0, 1, 0), ResultOk);
  EXPECT_EQ(PollAt(5), kExposingDark);
  EXPECT_EQ(PollAt(11), kReading);
  EXPECT_EQ(PollAt(2011), kIdle);
}

}  // namespace
}  // namespace ccdsim
