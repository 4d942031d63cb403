// Hostile input through the camera interface: every argument a careless or
// malicious host can pass. Each must give a clear code, leave the frame buffer
// outside the subframe's pixels untouched, and leave the camera usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plugin/telvo_ccd_plugin.h"
#include "tests/support/fake_clock.h"

extern "C" CTelvoCCDPlugIn* NewPlugIn() noexcept;
extern "C" void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept;

namespace {

namespace fake_clock = ccdsim::fake_clock;

constexpr int32_t kWidth = 768;
constexpr int32_t kHeight = 512;
constexpr int32_t kFramePixels = kWidth * kHeight;
constexpr uint16_t kCanary = 0xA5C3;
// Steps are a twentieth rounded down, at least one pixel: frames of 20 to 39
// pixels step one pixel, so forty calls is the most any frame needs.
constexpr int kMaxReadCalls = 40;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct Subframe {
  int32_t x, y, width, height, binX, binY;
};

std::string Describe(const Subframe& s) {
  return "x=" + std::to_string(s.x) + " y=" + std::to_string(s.y) + " w=" +
         std::to_string(s.width) + " h=" + std::to_string(s.height) + " bin=" +
         std::to_string(s.binX) + "x" + std::to_string(s.binY);
}

struct ReadResult {
  int calls = 0;
  bool done = false;
  bool allOk = true;
  bool percentsRise = true;  // never fall, end at 100
  int32_t lastPercent = -1;
};

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock::Set(10'000);
    camera_ = NewPlugIn();
    ASSERT_NE(camera_, nullptr);
  }
  void TearDown() override { DeletePlugIn(camera_); }

  void Open(int16_t noise = 1, int32_t guideErrors = 3) {
    const ConnectOptionValues options{noise, guideErrors};
    ASSERT_EQ(camera_->Open(0, &options), ResultOk);
    ASSERT_NE(camera_->GetImageBuffer(), nullptr);
    Paint();
  }

  // Fills the whole buffer with the canary, as a host might leave it.
  void Paint() {
    uint16_t* buffer = camera_->GetImageBuffer();
    for (int32_t i = 0; i < kFramePixels; ++i) buffer[i] = kCanary;
  }

  // Pixels from `from` to the end of the buffer that lost the canary.
  int32_t CanaryLost(int32_t from) const {
    const uint16_t* buffer = camera_->GetImageBuffer();
    int32_t lost = 0;
    for (int32_t i = from; i < kFramePixels; ++i) lost += buffer[i] != kCanary;
    return lost;
  }

  ReadResult ReadOut(int maxCalls = kMaxReadCalls) {
    ReadResult r;
    while (r.calls < maxCalls && !r.done) {
      int16_t done = -1;
      int32_t percent = -1;
      r.allOk &= camera_->ReadImage(&done, &percent) == ResultOk;
      ++r.calls;
      r.percentsRise &= percent >= r.lastPercent && percent >= 0 && percent <= 100;
      r.lastPercent = percent;
      r.done = done == 1;
    }
    r.percentsRise &= r.lastPercent == 100;
    return r;
  }

  struct StatusAnswer {
    int32_t status = -1;
    int16_t shutter = -1;  // stays -1 when GetStatus leaves it unwritten
  };
  StatusAnswer Status() {
    StatusAnswer a;
    camera_->GetStatus(&a.status, &a.shutter);
    return a;
  }

  std::array<int32_t, 4> GetSubframe() {
    std::array<int32_t, 4> s{-1, -1, -1, -1};
    camera_->GetSubframe(&s[0], &s[1], &s[2], &s[3]);
    return s;
  }

  // A whole ordinary exposure from here: the camera is still a camera.
  void ExpectUsable() {
    if (camera_->GetImageBuffer() == nullptr) Open();
    Paint();
    ASSERT_EQ(camera_->StartExposure(1, 100, 100, 40, 30, 1, 1, 1, 0, 0), ResultOk);
    const StatusAnswer started = Status();
    EXPECT_EQ(started.status, StatusExposing);
    EXPECT_EQ(started.shutter, 1);
    fake_clock::Advance(11);
    EXPECT_EQ(Status().status, StatusReading);
    fake_clock::Advance(2000);
    EXPECT_EQ(Status().status, StatusIdle);
    const ReadResult r = ReadOut();
    EXPECT_TRUE(r.done && r.allOk && r.percentsRise);
    EXPECT_EQ(CanaryLost(40 * 30), 0);
  }

  CTelvoCCDPlugIn* camera_ = nullptr;
};

// Requests that would address pixels outside the sensor, or whose 32-bit
// products wrap into range: refused with ErrBadSubframe, the running exposure
// and its readout untouched.
TEST_F(HostileInput, UnfitSubframesAreRefusedWithoutSideEffects) {
  const Subframe refused[] = {
      {-1, 0, 10, 10, 1, 1},   {0, -1, 10, 10, 1, 1},     {0, 0, -1, 10, 1, 1},
      {0, 0, 10, -1, 1, 1},    {kMin, 0, 10, 10, 1, 1},   {0, kMin, 10, 10, 1, 1},
      {0, 0, kMin, kMin, 1, 1}, {-10, -10, 20, 20, 1, 1}, {1, 0, 768, 512, 1, 1},
      {0, 1, 768, 512, 1, 1},  {0, 0, 769, 1, 1, 1},      {0, 0, 1, 513, 1, 1},
      {768, 0, 1, 1, 1, 1},    {0, 512, 1, 1, 1, 1},      {kMax, 0, 1, 1, 1, 1},
      {0, 0, kMax, kMax, 1, 1}, {1, 1, kMax, kMax, 1, 1}, {kMax, kMax, kMax, kMax, kMax, kMax},
      // (x + w) * bin wraps to 4 in 32 bits.
      {0, 0, 0x40000001, 1, 4, 1}, {0, 0, 1, 0x40000001, 1, 4},
      // Binning of 0, negative and huge.
      {0, 0, 10, 10, 0, 1},    {0, 0, 10, 10, 1, 0},      {0, 0, 10, 10, -1, 1},
      {0, 0, 10, 10, 1, -1},   {0, 0, 10, 10, kMin, 1},   {0, 0, 10, 10, 1, kMin},
      {0, 0, 1, 1, kMax, 1},   {0, 0, 1, 1, 1, kMax},     {0, 0, 385, 10, 2, 1},
      {0, 0, 10, 257, 1, 2},   {0, 0, 0, 0, 0, 0},        {0, 0, 0, 0, -1, -1},
  };
  Open();
  ASSERT_EQ(camera_->StartExposure(500, 8, 16, 24, 32, 1, 1, 1, 0, 0), ResultOk);
  const auto running = GetSubframe();
  for (const Subframe& s : refused) {
    SCOPED_TRACE(Describe(s));
    EXPECT_EQ(camera_->StartExposure(100, s.x, s.y, s.width, s.height, s.binX, s.binY, 0, 0, 0),
              ErrBadSubframe);
    EXPECT_EQ(GetSubframe(), running);
    const StatusAnswer a = Status();
    EXPECT_EQ(a.status, StatusExposing);
    EXPECT_EQ(a.shutter, 1) << "the light exposure lost its shutter";
  }
  // The running exposure still ends on time and reads out its own subframe.
  fake_clock::Advance(5000);
  EXPECT_EQ(Status().status, StatusExposing);
  fake_clock::Advance(1);
  EXPECT_EQ(Status().status, StatusReading);
  const ReadResult r = ReadOut();
  EXPECT_TRUE(r.done && r.allOk && r.percentsRise);
  EXPECT_EQ(CanaryLost(24 * 32), 0);
  ExpectUsable();
}

// The edges that do fit, including empty subframes: each reads out within
// the step bound and writes only its own pixels, dark or light.
TEST_F(HostileInput, EdgeSubframesReadOutInsideTheirPixels) {
  const Subframe accepted[] = {
      {0, 0, 768, 512, 1, 1}, {767, 511, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1},
      {0, 0, 0, 512, 1, 1},   {0, 0, 768, 0, 1, 1},
      {0, 0, 384, 256, 2, 2}, {0, 0, 1, 1, 768, 512}, {5, 7, 3, 3, 1, 1},
      {0, 0, 7, 3, 1, 1},     {0, 0, 19, 1, 1, 1},   {0, 0, 21, 1, 1, 1},
      {0, 0, 39, 1, 1, 1},    {0, 0, 13, 3, 1, 1},   {0, 0, 40, 1, 1, 1},
      {0, 0, 768, 1, 1, 1},   {0, 511, 768, 1, 1, 1}, {226, 98, 60, 60, 1, 1},
  };
  Open(1, 3);
  for (const Subframe& s : accepted) {
    for (int16_t light : {int16_t{0}, int16_t{1}}) {
      SCOPED_TRACE(Describe(s) + (light ? " light" : " dark"));
      Paint();
      ASSERT_EQ(camera_->StartExposure(0, s.x, s.y, s.width, s.height, s.binX, s.binY, light, 0, 0),
                ResultOk);
      EXPECT_EQ(GetSubframe(), (std::array<int32_t, 4>{s.x, s.y, s.width, s.height}));
      const ReadResult r = ReadOut();
      EXPECT_TRUE(r.done) << "not done after " << r.calls << " calls";
      EXPECT_TRUE(r.allOk);
      EXPECT_TRUE(r.percentsRise) << "last percent " << r.lastPercent;
      const int32_t total = s.width * s.height;
      EXPECT_EQ(CanaryLost(total), 0);
      if (!light) {
        const uint16_t* buffer = camera_->GetImageBuffer();
        int32_t outOfRange = 0;
        for (int32_t i = 0; i < total; ++i) outOfRange += buffer[i] > 31;
        EXPECT_EQ(outOfRange, 0) << "dark pixels outside the noise floor";
      }
    }
  }
  ExpectUsable();
}

// Every operation on a camera that was never opened, and on one that was
// closed: clear codes, nothing written through a null buffer.
TEST_F(HostileInput, EveryOperationOnAClosedCamera) {
  for (const char* when : {"never opened", "closed"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "closed") {
      Open();
      camera_->Close();
      camera_->Close();  // twice is harmless
    }
    EXPECT_EQ(camera_->GetImageBuffer(), nullptr);
    int16_t done = -1;
    int32_t percent = -1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(camera_->ReadImage(&done, &percent), ErrNotOpen);
      EXPECT_EQ(done, 1);
      EXPECT_EQ(percent, 0);
    }
    EXPECT_EQ(camera_->ReadImage(nullptr, nullptr), ErrNotOpen);
    const RunOptionValues delayOn{1};
    EXPECT_EQ(camera_->SetRunOptions(&delayOn), ErrNotOpen);
    EXPECT_EQ(camera_->SetRunOptions(nullptr), ErrNotOpen);
    // The value is kept even while closed: WaitDelay waits on the time base.
    const int64_t before = fake_clock::Now();
    EXPECT_EQ(camera_->WaitDelay(kMin), ResultOk);
    EXPECT_GE(fake_clock::Now() - before, 500);
    const RunOptionValues delayOff{0};
    camera_->SetRunOptions(&delayOff);

    // Exposures run closed; only their readout needs the buffer.
    EXPECT_EQ(camera_->StartExposure(0, 0, 0, 768, 512, 1, 1, 1, kMin, kMax), ResultOk);
    camera_->AbortExposure();
    EXPECT_EQ(Status().status, StatusReading);
    EXPECT_EQ(camera_->ReadImage(&done, &percent), ErrNotOpen);
    EXPECT_EQ(camera_->GuideMove(kMax, kMin), ResultOk);
    EXPECT_EQ(camera_->SetCooler(std::numeric_limits<int16_t>::min(), -1, -1e308), 1);
    EXPECT_EQ(camera_->QueryAlwaysTrue(), 1);
    EXPECT_EQ(camera_->QueryAlwaysFalse(), 0);
    camera_->NoOperation();
    EXPECT_EQ(camera_->GetImageBuffer(), nullptr);
  }
  ExpectUsable();
}

// Open but before any exposure: the empty subframe after Open reads out as
// complete at once and touches nothing; abort and status change nothing.
TEST_F(HostileInput, OperationsBeforeAnyExposure) {
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen ? "after reopening a used camera" : "fresh");
    if (reopen) {
      ASSERT_EQ(camera_->StartExposure(0, 10, 10, 100, 100, 1, 1, 1, 0, 0), ResultOk);
      ReadOut(5);  // half a readout, then reconnect
    }
    Open();
    EXPECT_EQ(GetSubframe(), (std::array<int32_t, 4>{0, 0, 0, 0}));
    camera_->AbortExposure();
    const StatusAnswer a = Status();
    EXPECT_EQ(a.status, StatusIdle);
    EXPECT_EQ(a.shutter, 0);
    for (int i = 0; i < 3; ++i) {
      int16_t done = -1;
      int32_t percent = -1;
      EXPECT_EQ(camera_->ReadImage(&done, &percent), ResultOk);
      EXPECT_EQ(done, 1);
      EXPECT_EQ(percent, 100);
    }
    EXPECT_EQ(CanaryLost(0), 0);
  }
  ExpectUsable();
}

// Reading on long after done: still done, a dark frame unchanged, and never a
// pixel past the subframe, even for a light frame restamped every call.
TEST_F(HostileInput, ReadoutRepeatedPastDone) {
  Open(1, 3);
  for (int16_t light : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(light ? "light" : "dark");
    Paint();
    ASSERT_EQ(camera_->StartExposure(0, 320, 192, 128, 128, 1, 1, light, 0, 0), ResultOk);
    ASSERT_TRUE(ReadOut().done);
    const uint16_t* buffer = camera_->GetImageBuffer();
    const std::vector<uint16_t> first(buffer, buffer + 128 * 128);
    for (int i = 0; i < 200; ++i) {
      int16_t done = -1;
      int32_t percent = -1;
      ASSERT_EQ(camera_->ReadImage(&done, &percent), ResultOk);
      ASSERT_EQ(done, 1);
      ASSERT_EQ(percent, 100);
    }
    EXPECT_EQ(CanaryLost(128 * 128), 0);
    if (!light) {
      EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer));
    }
  }
  ExpectUsable();
}

// GuideMove at the limits of int32, thousands of times each way: the field
// leaves the sensor, stamps nothing, and writes nothing outside the subframe.
TEST_F(HostileInput, GuideMoveExtremesThousandsOfTimes) {
  const struct {
    int32_t x, y;
  } moves[] = {{kMin, kMin}, {kMax, kMax}, {kMin, kMax}, {kMax, kMin}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.x) + ", " + std::to_string(m.y));
    DeletePlugIn(camera_);
    camera_ = NewPlugIn();
    ASSERT_NE(camera_, nullptr);
    Open(0, 0);  // no noise, no guide errors: only the stars could draw
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(camera_->GuideMove(m.x, m.y), ResultOk);
    ASSERT_EQ(camera_->StartExposure(0, 0, 0, 768, 512, 1, 1, 1, 0, 0), ResultOk);
    ASSERT_TRUE(ReadOut().done);
    const uint16_t* buffer = camera_->GetImageBuffer();
    int32_t lit = 0;
    for (int32_t i = 0; i < kFramePixels; ++i) lit += buffer[i] != 0;
    EXPECT_EQ(lit, 0) << "stars drawn although the field is far off the sensor";
    // Subframe readouts keep to their pixels.
    Paint();
    ASSERT_EQ(camera_->StartExposure(0, 200, 100, 100, 100, 1, 1, 1, 0, 0), ResultOk);
    ASSERT_TRUE(ReadOut().done);
    EXPECT_EQ(CanaryLost(100 * 100), 0);
  }
  // Alternating extremes leave the drift finite; the camera goes on working.
  for (int i = 0; i < 5000; ++i) {
    camera_->GuideMove(kMin, kMax);
    camera_->GuideMove(kMax, kMin);
  }
  ExpectUsable();
}

// Durations at the ends of uint32: exposing lasts exactly duration * 10 ms,
// then the 2000 ms readout, even where the 32-bit product would wrap.
TEST_F(HostileInput, DurationsAtTheEndsOfUint32) {
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  const uint32_t durations[] = {0, 1, kU32Max / 1000, kU32Max / 1000 + 1, kU32Max / 10,
                                kU32Max - 1, kU32Max};
  Open();
  for (uint32_t duration : durations) {
    SCOPED_TRACE("duration " + std::to_string(duration));
    const int64_t start = 50'000;
    fake_clock::Set(start);
    ASSERT_EQ(camera_->StartExposure(duration, 0, 0, 10, 10, 1, 1, 1, 0, 0), ResultOk);
    const int64_t end = start + int64_t{duration} * 10;
    fake_clock::Set(end);
    const StatusAnswer lastExposing = Status();
    EXPECT_EQ(lastExposing.status, StatusExposing);
    EXPECT_EQ(lastExposing.shutter, 1);
    fake_clock::Set(end + 1);
    const StatusAnswer firstReading = Status();
    EXPECT_EQ(firstReading.status, StatusReading);
    EXPECT_EQ(firstReading.shutter, 0);
    fake_clock::Set(end + 2000);
    EXPECT_EQ(Status().status, StatusReading);
    fake_clock::Set(end + 2001);
    EXPECT_EQ(Status().status, StatusIdle);
  }
  // Aborting the longest exposure ends it at the next poll.
  ASSERT_EQ(camera_->StartExposure(kU32Max, 0, 0, 10, 10, 1, 1, 1, 0, 0), ResultOk);
  camera_->AbortExposure();
  EXPECT_EQ(Status().status, StatusReading);
  ExpectUsable();
}

// Option values outside their tables: any non-zero "Noise" simulates, any
// "Guide Errors" other than 1, 2, 3 is off, any non-zero "Delay" delays.
TEST_F(HostileInput, OptionValuesOutsideTheirTables) {
  const int16_t noises[] = {7, -1, std::numeric_limits<int16_t>::min(),
                            std::numeric_limits<int16_t>::max()};
  for (int16_t noise : noises) {
    SCOPED_TRACE("Noise " + std::to_string(noise));
    Open(noise, 0);
    ASSERT_EQ(camera_->StartExposure(0, 0, 0, 64, 64, 1, 1, 0, 0, 0), ResultOk);
    ASSERT_TRUE(ReadOut().done);
    const uint16_t* buffer = camera_->GetImageBuffer();
    int32_t nonZero = 0, outOfRange = 0;
    for (int32_t i = 0; i < 64 * 64; ++i) {
      nonZero += buffer[i] != 0;
      outOfRange += buffer[i] > 31;
    }
    EXPECT_GT(nonZero, 0) << "noise off";
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(CanaryLost(64 * 64), 0);
  }

  // With guide errors off the brightest star sits exactly at its base
  // position, frame after frame, whatever the time.
  const int32_t guideModes[] = {-1, 4, 7, kMin, kMax};
  for (int32_t mode : guideModes) {
    SCOPED_TRACE("Guide Errors " + std::to_string(mode));
    DeletePlugIn(camera_);
    camera_ = NewPlugIn();
    ASSERT_NE(camera_, nullptr);
    Open(0, mode);
    for (int frame = 0; frame < 3; ++frame) {
      fake_clock::Advance(60'000);  // a quarter of the sinusoid's period
      ASSERT_EQ(camera_->StartExposure(0, 482, 354, 60, 60, 1, 1, 1, 0, 0), ResultOk);
      ASSERT_TRUE(ReadOut().done);
      const uint16_t* buffer = camera_->GetImageBuffer();
      // Star 5: amplitude 2048 at sensor (512, 384), subframe pixel (30, 30).
      EXPECT_EQ(buffer[30 * 60 + 30], 2048);
      EXPECT_EQ(buffer[30 * 60 + 31], buffer[30 * 60 + 29]) << "field shifted along x";
      EXPECT_EQ(CanaryLost(60 * 60), 0);
    }
  }

  const int16_t delays[] = {7, -1, std::numeric_limits<int16_t>::min()};
  for (int16_t delay : delays) {
    SCOPED_TRACE("Delay " + std::to_string(delay));
    const RunOptionValues values{delay};
    EXPECT_EQ(camera_->SetRunOptions(&values), ResultOk);
    const int64_t before = fake_clock::Now();
    EXPECT_EQ(camera_->WaitDelay(0), ResultOk);
    EXPECT_GE(fake_clock::Now() - before, 500);
  }
  const RunOptionValues off{0};
  EXPECT_EQ(camera_->SetRunOptions(&off), ResultOk);
  const int64_t before = fake_clock::Now();
  EXPECT_EQ(camera_->WaitDelay(0), ResultOk);
  EXPECT_EQ(fake_clock::Now(), before);

  // A null record connects with every option off.
  ASSERT_EQ(camera_->Open(0, nullptr), ResultOk);
  Paint();
  ASSERT_EQ(camera_->StartExposure(0, 0, 0, 32, 32, 1, 1, 0, 0, 0), ResultOk);
  ASSERT_TRUE(ReadOut().done);
  const uint16_t* buffer = camera_->GetImageBuffer();
  EXPECT_TRUE(std::all_of(buffer, buffer + 32 * 32, [](uint16_t v) { return v == 0; }));
  ExpectUsable();
}

// Null out-pointers everywhere: nothing is written through them, nothing
// crashes, and the state still advances.
TEST_F(HostileInput, NullOutPointersAreSkipped) {
  camera_->GetDescription(nullptr, nullptr, nullptr, nullptr);
  camera_->GetSensorSize(nullptr, nullptr);
  camera_->GetSubframe(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(camera_->GetPixelSize(nullptr, nullptr, 1), 1);
  EXPECT_EQ(camera_->GetCoolerStatus(nullptr, nullptr, nullptr, nullptr), ResultOk);
  camera_->GetCapabilities(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
  Open();
  ASSERT_EQ(camera_->StartExposure(0, 0, 0, 40, 40, 1, 1, 1, 0, 0), ResultOk);
  fake_clock::Advance(1);
  camera_->GetStatus(nullptr, nullptr);  // this poll still moves to reading
  fake_clock::Advance(2000);
  EXPECT_EQ(Status().status, StatusIdle);
  for (int i = 0; i < kMaxReadCalls; ++i) EXPECT_EQ(camera_->ReadImage(nullptr, nullptr), ResultOk);
  int16_t done = 0;
  int32_t percent = 0;
  camera_->ReadImage(&done, &percent);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(CanaryLost(40 * 40), 0);
  ExpectUsable();
}

}  // namespace
