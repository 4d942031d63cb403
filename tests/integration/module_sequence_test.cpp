// The built module loaded as a host loads it, driven through whole sequences
// on the real clock. Each sequence runs on a thread of its own, so its draws
// start at state 1, and reports back a transcript that the test then checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/module_loader.h"
#include "tests/support/camera_checks.h"
#include "tests/support/reference_model.h"

namespace {

namespace ref = ccdsim::reference;
using ccdsim::testing::FrameMatches;
using ccdsim::testing::ReadoutTrace;
using ccdsim::testing::ReadUntilDone;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kModulePath = CCDSIM_MODULE_PATH;
constexpr size_t kFramePixels = 768 * 512;
// Far beyond any exposure here; only a broken module gets near it.
constexpr milliseconds kGiveUp{30000};
constexpr milliseconds kPollInterval{10};

template <typename Body>
void OnFreshThread(Body&& body) {
  std::thread(std::forward<Body>(body)).join();
}

struct PollTrace {
  std::vector<int32_t> statuses;  // the status of each poll where it changed
  std::vector<int16_t> shutters;  // the shutter flag at those polls
  milliseconds toIdle{0};         // from before StartExposure to the first idle poll
  bool idle = false;
};

// One poll; records the answer when it differs from the last one recorded.
bool PollOnce(CTelvoCCDPlugIn& camera, PollTrace& trace, Clock::time_point start) {
  int32_t status = -1;
  int16_t shutter = -1;
  camera.GetStatus(&status, &shutter);
  if (trace.statuses.empty() || trace.statuses.back() != status || trace.shutters.back() != shutter) {
    trace.statuses.push_back(status);
    trace.shutters.push_back(shutter);
  }
  if (status == StatusIdle && !trace.idle) {
    trace.idle = true;
    trace.toIdle = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
  return trace.idle;
}

std::vector<int32_t> FullFramePercents() {
  std::vector<int32_t> p;
  for (int32_t k = 1; k <= 19; ++k) p.push_back(5 * k - 1);
  p.push_back(100);
  return p;
}

std::vector<uint16_t> CopyFrame(CTelvoCCDPlugIn& camera, size_t pixels) {
  const uint16_t* p = camera.GetImageBuffer();
  return p != nullptr ? std::vector<uint16_t>(p, p + pixels) : std::vector<uint16_t>();
}

class Module : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.ok()) << module.error(); }

  ccdhost::LoadedModule module{kModulePath};
};

TEST_F(Module, ResolvesBothEntryPointsAndDeletesNull) {
  EXPECT_TRUE(module.error().empty()) << module.error();
  ASSERT_NE(module.newPlugIn(), nullptr);
  ASSERT_NE(module.deletePlugIn(), nullptr);
  module.deletePlugIn()(nullptr);
  ccdhost::PlugInPtr camera = module.NewCamera();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetImageBuffer(), nullptr);
}

// Describe, open, expose, poll to idle, read out, close, delete.
TEST_F(Module, FullSequenceOnTheRealClock) {
  struct Transcript {
    CameraDescription description{};
    int16_t flags[3] = {0, 0, 0};
    int32_t openResult = -99, runResult = -99, startResult = -99;
    PollTrace polls;
    ReadoutTrace readout;
    std::vector<uint16_t> frame;
    int32_t subframe[4] = {-1, -1, -1, -1};
    bool closedBufferNull = false;
    int32_t closedReadResult = -99;
    int16_t closedReadDone = -1;
  } t;

  OnFreshThread([&] {
    ccdhost::PlugInPtr camera = module.NewCamera();
    if (camera == nullptr) return;
    camera->GetDescription(&t.description, &t.flags[0], &t.flags[1], &t.flags[2]);
    const ConnectOptionValues connect{1, 0};  // noise on, guide errors off
    t.openResult = camera->Open(0, &connect);
    const RunOptionValues run{0};
    t.runResult = camera->SetRunOptions(&run);

    const Clock::time_point start = Clock::now();
    t.startResult = camera->StartExposure(50, 0, 0, 768, 512, 1, 1, 1, 0, 0);  // 500 ms
    while (!PollOnce(*camera, t.polls, start) && Clock::now() - start < kGiveUp) {
      std::this_thread::sleep_for(kPollInterval);
    }
    t.readout = ReadUntilDone(*camera, 25);
    t.frame = CopyFrame(*camera, kFramePixels);
    camera->GetSubframe(&t.subframe[0], &t.subframe[1], &t.subframe[2], &t.subframe[3]);

    camera->Close();
    t.closedBufferNull = camera->GetImageBuffer() == nullptr;
    int32_t percent = 0;
    t.closedReadResult = camera->ReadImage(&t.closedReadDone, &percent);
  });

  EXPECT_STREQ(t.description.cameraName, "Simulator");
  EXPECT_STREQ(t.description.modelName, "Simulator");
  EXPECT_EQ(std::string(t.description.aboutText).substr(0, 27), "CCD simulator Version 3.00\n");
  EXPECT_EQ(t.description.connectOptionCount, 2);
  EXPECT_STREQ(t.description.connectOptions[1].name, "Guide Errors");
  EXPECT_EQ(t.description.runOptionCount, 1);
  EXPECT_STREQ(t.description.runOptions[0].name, "Delay");
  EXPECT_EQ(std::vector<int16_t>(t.flags, t.flags + 3), std::vector<int16_t>({1, 1, 1}));
  EXPECT_EQ(t.openResult, ResultOk);
  EXPECT_EQ(t.runResult, ResultOk);
  ASSERT_EQ(t.startResult, ResultOk);

  ASSERT_TRUE(t.polls.idle) << "not idle after " << kGiveUp.count() << " ms";
  EXPECT_EQ(t.polls.statuses, std::vector<int32_t>({StatusExposing, StatusReading, StatusIdle}));
  EXPECT_EQ(t.polls.shutters, std::vector<int16_t>({1, 0, 0}));
  // 500 ms of exposure and the 2000 ms readout, at the least.
  EXPECT_GE(t.polls.toIdle.count(), 2500);

  EXPECT_TRUE(t.readout.done);
  EXPECT_EQ(t.readout.percents, FullFramePercents());
  ref::Lcg lcg;
  ref::Guide guide;
  ref::Image want = ref::NoiseImage(0, 0, 768, 512, true, lcg);
  ref::CompleteLightFrame(want, guide, 0, lcg);
  ASSERT_EQ(t.frame.size(), kFramePixels);
  EXPECT_TRUE(FrameMatches(t.frame.data(), want));
  EXPECT_EQ(std::vector<int32_t>(t.subframe, t.subframe + 4), std::vector<int32_t>({0, 0, 768, 512}));

  EXPECT_TRUE(t.closedBufferNull);
  EXPECT_EQ(t.closedReadResult, ErrNotOpen);
  EXPECT_EQ(t.closedReadDone, 1);
}

// Two objects from one module, exposing at the same time with different
// options; read out on one thread, they draw from that thread's one sequence.
TEST_F(Module, TwoObjectsAtOnceStayIndependent) {
  const struct Setup {
    ConnectOptionValues connect;
    uint32_t duration;  // hundredths of a second
    int32_t x, y, width, height;
    int32_t guideX, guideY;
  } setups[2] = {{{1, 1}, 50, 0, 0, 768, 512, 0, 0},           // noise, random walk
                 {{0, 0}, 80, 100, 100, 300, 200, 1000, 1000}};  // bare stars moved by (20, 10)

  struct Transcript {
    int32_t startResult = -99;
    PollTrace polls;
    ReadoutTrace readout;
    std::vector<uint16_t> frame;
  } t[2];

  OnFreshThread([&] {
    ccdhost::PlugInPtr cameras[2] = {module.NewCamera(), module.NewCamera()};
    if (cameras[0] == nullptr || cameras[1] == nullptr) return;
    for (int i = 0; i < 2; ++i) {
      cameras[i]->Open(0, &setups[i].connect);
      cameras[i]->GuideMove(setups[i].guideX, setups[i].guideY);
    }
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 2; ++i) {
      const Setup& s = setups[i];
      t[i].startResult = cameras[i]->StartExposure(s.duration, s.x, s.y, s.width, s.height, 1, 1, 1, 0, 0);
    }
    while (Clock::now() - start < kGiveUp) {
      const bool first = PollOnce(*cameras[0], t[0].polls, start);
      const bool second = PollOnce(*cameras[1], t[1].polls, start);
      if (first && second) break;
      std::this_thread::sleep_for(kPollInterval);
    }
    for (int i = 0; i < 2; ++i) {
      t[i].readout = ReadUntilDone(*cameras[i], 25);
      t[i].frame = CopyFrame(*cameras[i], static_cast<size_t>(setups[i].width) * static_cast<size_t>(setups[i].height));
    }
  });

  ref::Lcg lcg;  // one thread: the second object continues the first one's sequence
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "object " << i);
    const Setup& s = setups[i];
    ASSERT_EQ(t[i].startResult, ResultOk);
    ASSERT_TRUE(t[i].polls.idle);
    EXPECT_EQ(t[i].polls.statuses, std::vector<int32_t>({StatusExposing, StatusReading, StatusIdle}));
    EXPECT_GE(t[i].polls.toIdle.count(), int64_t{s.duration} * 10 + 2000);
    EXPECT_TRUE(t[i].readout.done);

    ref::Guide guide{s.connect.guideErrors};
    guide.Move(s.guideX, s.guideY);
    ref::Image want = ref::NoiseImage(s.x, s.y, s.width, s.height, s.connect.noise != 0, lcg);
    ref::CompleteLightFrame(want, guide, 0, lcg);  // neither sways: the time does not matter
    ASSERT_EQ(t[i].frame.size(), want.pixels.size());
    EXPECT_TRUE(FrameMatches(t[i].frame.data(), want));
  }
}

// Two threads, each with its own object, exposing and reading out at the same
// time: each draws the documented sequence from state 1, frame after frame.
TEST_F(Module, TwoThreadsEachDrawTheirOwnSequenceFromStateOne) {
  constexpr int32_t kWidth = 256, kHeight = 128;
  struct Transcript {
    PollTrace polls;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<bool> done;
  } t[2];

  auto sequence = [&](Transcript& out) {
    ccdhost::PlugInPtr camera = module.NewCamera();
    if (camera == nullptr) return;
    const ConnectOptionValues connect{1, 3};
    camera->Open(0, &connect);
    const Clock::time_point start = Clock::now();
    camera->StartExposure(0, 200, 100, kWidth, kHeight, 1, 1, 0, 0, 0);
    while (!PollOnce(*camera, out.polls, start) && Clock::now() - start < kGiveUp) {
      std::this_thread::sleep_for(kPollInterval);
    }
    for (int frame = 0; frame < 3; ++frame) {
      // Later frames are read without waiting: the readout does not depend on the status.
      if (frame > 0) camera->StartExposure(0, 200, 100, kWidth, kHeight, 1, 1, 0, 0, 0);
      out.done.push_back(ReadUntilDone(*camera, 25).done);
      out.frames.push_back(CopyFrame(*camera, static_cast<size_t>(kWidth) * kHeight));
    }
  };
  std::thread first(sequence, std::ref(t[0]));
  std::thread second(sequence, std::ref(t[1]));
  first.join();
  second.join();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "thread " << i);
    ASSERT_TRUE(t[i].polls.idle);
    EXPECT_GE(t[i].polls.toIdle.count(), 2000);
    ASSERT_EQ(t[i].frames.size(), 3u);
    ref::Lcg lcg;
    for (size_t frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(::testing::Message() << "frame " << frame);
      EXPECT_TRUE(t[i].done[frame]);
      const ref::Image want = ref::NoiseImage(200, 100, kWidth, kHeight, true, lcg);
      ASSERT_EQ(t[i].frames[frame].size(), want.pixels.size());
      EXPECT_TRUE(FrameMatches(t[i].frames[frame].data(), want));
    }
  }
}

}  // namespace
