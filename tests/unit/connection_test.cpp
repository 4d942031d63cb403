// Connection, option values and the delay, through the plug-in object on the
// fake clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "camera/connection.h"
#include "plugin/simulator_plugin.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/unit_support.h"

namespace ccdsim {
namespace {

using testing::kThirtyDaysMs;

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock::Set(0); }

  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
  const CameraState& state = plugin.State();
};

TEST_F(Connection, OpenStoresTheOptionValuesUnchanged) {
  const ConnectOptionValues values{7, 42};
  ASSERT_EQ(camera.Open(0, &values), ResultOk);
  EXPECT_NE(camera.GetImageBuffer(), nullptr);
  EXPECT_EQ(state.noiseOn, 7);
  EXPECT_EQ(state.guideErrorMode, 42);

  // No record at all counts as every option off.
  ASSERT_EQ(camera.Open(123, nullptr), ResultOk);
  EXPECT_EQ(state.noiseOn, 0);
  EXPECT_EQ(state.guideErrorMode, 0);
}

TEST_F(Connection, OpenResetsTheExposureButKeepsFrameHistoryDelayAndDrift) {
  const ConnectOptionValues values{1, 1};
  const RunOptionValues delay{1};
  ASSERT_EQ(camera.Open(0, &values), ResultOk);
  camera.SetRunOptions(&delay);
  camera.GuideMove(50, -30);
  ASSERT_EQ(camera.StartExposure(100, 100, 50, 200, 100, 1, 1, 1, 0, 0), ResultOk);
  int16_t done = 0;
  int32_t percent = 0;
  camera.ReadImage(&done, &percent);
  ASSERT_EQ(percent, 5);
  int32_t status = -1;
  int16_t shutter = -1;
  fake_clock::Set(1001);
  camera.GetStatus(&status, &shutter);
  ASSERT_EQ(status, StatusReading);
  const CameraState before = state;

  fake_clock::Set(300);
  const ConnectOptionValues other{0, 2};
  ASSERT_EQ(camera.Open(0, &other), ResultOk);
  EXPECT_EQ(state.binX, 1);
  EXPECT_EQ(state.binY, 1);
  EXPECT_EQ(state.deadline, 0);
  EXPECT_EQ(state.subframeX, 0);
  EXPECT_EQ(state.subframeY, 0);
  EXPECT_EQ(state.subframeWidth, 0);
  EXPECT_EQ(state.subframeHeight, 0);
  EXPECT_EQ(state.shutterOpen, 0);
  EXPECT_EQ(state.exposing, 0);
  EXPECT_EQ(state.readingOut, 0);
  EXPECT_EQ(state.lightFrame, before.lightFrame);
  EXPECT_EQ(state.pixelsRead, before.pixelsRead);
  EXPECT_EQ(state.delayOn, 1);
  EXPECT_EQ(state.driftX, before.driftX);
  EXPECT_EQ(state.driftY, before.driftY);

  fake_clock::Set(0);  // a reading state left behind would still report 5 here
  camera.GetStatus(&status, &shutter);
  EXPECT_EQ(status, StatusIdle);
  EXPECT_EQ(shutter, 0);
}

TEST_F(Connection, CloseReleasesTheBufferButNotTheExposureTiming) {
  ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
  ASSERT_EQ(camera.StartExposure(10, 0, 0, 10, 10, 1, 1, 1, 0, 0), ResultOk);
  camera.Close();
  EXPECT_EQ(camera.GetImageBuffer(), nullptr);
  camera.Close();  // closed already: harmless
  EXPECT_EQ(camera.GetImageBuffer(), nullptr);

  int32_t status = -1;
  int16_t shutter = -1;
  fake_clock::Set(101);
  camera.GetStatus(&status, &shutter);
  EXPECT_EQ(status, StatusReading);
  fake_clock::Set(2101);
  camera.GetStatus(&status, &shutter);
  EXPECT_EQ(status, StatusIdle);
}

TEST_F(Connection, RunOptionsAreStoredOpenOrNot) {
  const RunOptionValues on{1};
  const RunOptionValues off{0};
  EXPECT_EQ(camera.SetRunOptions(&on), ErrNotOpen);
  EXPECT_EQ(state.delayOn, 1);
  // No record: the old value stays, and the answer still says whether it is open.
  EXPECT_EQ(camera.SetRunOptions(nullptr), ErrNotOpen);
  EXPECT_EQ(state.delayOn, 1);

  ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
  EXPECT_EQ(camera.SetRunOptions(&off), ResultOk);
  EXPECT_EQ(state.delayOn, 0);
  EXPECT_EQ(camera.SetRunOptions(nullptr), ResultOk);
  EXPECT_EQ(state.delayOn, 0);
}

// WaitDelay must end on the time base, not on a count of loops; the fake
// clock only moves when the code sleeps on it, so a busy spin would hang here.
struct DelayCase {
  int16_t delay;
  int64_t startMs;
};

class WaitDelayOnTheTimeBase : public Connection, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(WaitDelayOnTheTimeBase, WaitsAtLeast500MsOnlyWhenDelayIsOn) {
  const DelayCase c = GetParam();
  const RunOptionValues values{c.delay};
  // Before Open: refused as not open, yet the value counts.
  EXPECT_EQ(camera.SetRunOptions(&values), ErrNotOpen);
  fake_clock::Set(c.startMs);

  EXPECT_EQ(camera.WaitDelay(12345), ResultOk);
  if (c.delay == 0) {
    EXPECT_EQ(fake_clock::Now(), c.startMs);
    EXPECT_EQ(fake_clock::Slept(), 0);
  } else {
    EXPECT_GE(fake_clock::Now() - c.startMs, 500);
    EXPECT_GE(fake_clock::Slept(), 500);
    // A sleep, not a run-away: it ends soon after the minimum.
    EXPECT_LE(fake_clock::Now() - c.startMs, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, WaitDelayOnTheTimeBase,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{1, 0}, DelayCase{1, 777},
                                           DelayCase{7, 0}, DelayCase{-1, 0},
                                           DelayCase{1, kThirtyDaysMs}, DelayCase{0, kThirtyDaysMs}));

// Sleeps that end early by the time base's reading must not end the wait early.
TEST_F(Connection, WaitDelayCountsOnlyWhatTheTimeBaseSays) {
  const RunOptionValues on{1};
  camera.SetRunOptions(&on);
  for (const int64_t early : {int64_t{1}, int64_t{7}, int64_t{499}, int64_t{10000}}) {
    SCOPED_TRACE(early);
    fake_clock::Set(kThirtyDaysMs);
    fake_clock::SetEarlyWake(early);
    EXPECT_EQ(camera.WaitDelay(0), ResultOk);
    EXPECT_GE(fake_clock::Now() - kThirtyDaysMs, 500);
  }
}

TEST(WaitDelay, WaitsOnTheCameraStateDirectly) {
  CameraState camera;
  fake_clock::Set(kThirtyDaysMs);
  camera.delayOn = 1;
  WaitDelay(camera);
  EXPECT_GE(fake_clock::Now(), kThirtyDaysMs + 500);
}

}  // namespace
}  // namespace ccdsim
