// Whole readouts, fast against straightforward: every call's report, every
// pixel of the frame buffer and the generator state after each call, over
// many subframes, noise on and off, dark and light, every guide mode.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "imaging/readout.h"
#include "plugin/simulator_plugin.h"
#include "runtime/random.h"
#include "tests/fastpath/reference_readout.h"
#include "tests/support/fake_clock.h"

namespace ccdsim {
namespace {

struct SubframeCase {
  int32_t x, y, width, height;
};

std::ostream& operator<<(std::ostream& os, const SubframeCase& s) {
  return os << s.width << "x" << s.height << "+" << s.x << "+" << s.y;
}

// A frame buffer of the whole sensor, pre-filled so that pixels the readout
// must not touch (beyond the subframe) are checked too.
std::vector<uint16_t> PatternedFrame() {
  std::vector<uint16_t> frame(kFramePixels);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 2654435761u >> 20);
  return frame;
}

CameraState ExposedCamera(uint16_t* buffer, const SubframeCase& s, int16_t noise, int16_t light,
                          int32_t mode) {
  CameraState camera;
  camera.frameBuffer = buffer;
  camera.subframeX = s.x;
  camera.subframeY = s.y;
  camera.subframeWidth = s.width;
  camera.subframeHeight = s.height;
  camera.noiseOn = noise;
  camera.lightFrame = light;
  camera.guideErrorMode = mode;
  camera.driftX = 0.37;  // an earlier walk, so that stars sit off the grid
  camera.driftY = -1.21;
  return camera;
}

class ReadoutEquivalence : public testing::TestWithParam<SubframeCase> {};

TEST_P(ReadoutEquivalence, EveryCallMatchesTheReference) {
  const SubframeCase s = GetParam();
  const int32_t total = s.width * s.height;
  const int32_t modes[] = {GuideErrorsOff, GuideErrorsRandom, GuideErrorsSinusoidal, GuideErrorsBoth, 7};
  std::vector<uint16_t> fastFrame, slowFrame;
  for (int16_t noise : {int16_t{0}, int16_t{1}}) {
    for (int16_t light : {int16_t{0}, int16_t{1}}) {
      for (int32_t mode : modes) {
        if (light == 0 && mode != GuideErrorsOff) continue;  // dark frames ignore the mode
        SCOPED_TRACE(testing::Message() << "noise " << noise << " light " << light << " mode " << mode);
        fastFrame = PatternedFrame();
        slowFrame = fastFrame;
        CameraState fast = ExposedCamera(fastFrame.data(), s, noise, light, mode);
        CameraState slow = ExposedCamera(slowFrame.data(), s, noise, light, mode);
        uint32_t state = 0x5EED0000u + static_cast<uint32_t>(mode);
        reference::ThreadState() = state;
        // A new object's tuner: on the larger subframes it times each
        // candidate in turn, so the path changes mid-frame.
        NoiseTuner tuner;

        // To done, then three more calls: the stars are stamped again each time.
        int32_t afterDone = 0;
        for (int32_t call = 0; afterDone < 3; ++call) {
          SCOPED_TRACE(testing::Message() << "call " << call);
          ASSERT_LE(call, total + 25) << "readout never finished";
          const int64_t nowMs = 17 + int64_t{call} * 12345;  // sways the sinusoid
          const ReadoutReport got = ReadImageStep(fast, tuner, nowMs, state);
          const reference::Report want = reference::ReadImage(slow, nowMs);
          ASSERT_EQ(got.result, 0);
          ASSERT_EQ(got.done, want.done);
          ASSERT_EQ(got.percent, want.percent);
          ASSERT_EQ(state, reference::ThreadState());
          ASSERT_EQ(fast.pixelsRead, slow.pixelsRead);
          ASSERT_EQ(fast.driftX, slow.driftX);
          ASSERT_EQ(fast.driftY, slow.driftY);
          ASSERT_TRUE(fastFrame == slowFrame);
          if (got.done != 0) ++afterDone;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Subframes, ReadoutEquivalence,
    testing::Values(SubframeCase{0, 0, 768, 512},  // the full frame and all five stars
                    SubframeCase{0, 0, 100, 100}, SubframeCase{5, 9, 7, 3},
                    SubframeCase{1, 1, 1, 1}, SubframeCase{0, 0, 19, 1}, SubframeCase{3, 0, 1, 19},
                    SubframeCase{767, 511, 1, 1}, SubframeCase{0, 0, 768, 1},
                    SubframeCase{200, 100, 333, 7}, SubframeCase{240, 110, 37, 41},  // star 1
                    SubframeCase{500, 370, 31, 29},                                // star 5, cut
                    SubframeCase{371, 243, 257, 255}, SubframeCase{0, 0, 767, 511},
                    SubframeCase{10, 10, 0, 5}, SubframeCase{0, 0, 0, 0}),
    [](const testing::TestParamInfo<SubframeCase>& p) {
      std::ostringstream name;
      name << "W" << p.param.width << "H" << p.param.height << "X" << p.param.x << "Y" << p.param.y;
      return name.str();
    });

TEST(ReadoutEquivalenceClosed, ClosedCameraReportsTheSameAndTouchesNothing) {
  CameraState fast, slow;
  uint32_t state = 99;
  reference::ThreadState() = 99;
  NoiseTuner tuner;
  const ReadoutReport got = ReadImageStep(fast, tuner, 0, state);
  const reference::Report want = reference::ReadImage(slow, 0);
  EXPECT_EQ(got.done, want.done);
  EXPECT_EQ(got.percent, want.percent);
  EXPECT_EQ(state, 99u);
}

// Through the plug-in object on a fresh thread: both generators start at 1,
// and the module's thread state must track the reference's call by call,
// across two exposures with a guide correction in between.
TEST(ReadoutEquivalencePlugIn, ThreadGeneratorStateTracksTheReferenceAfterEachCall) {
  const SubframeCase s{120, 60, 401, 333};
  std::thread([&] {
    CSimulatorPlugIn camera;
    const ConnectOptionValues options{1, GuideErrorsBoth};
    ASSERT_EQ(camera.Open(0, &options), 0);
    std::vector<uint16_t> slowFrame(kFramePixels);
    CameraState slow = ExposedCamera(slowFrame.data(), s, 1, 1, GuideErrorsBoth);
    slow.driftX = slow.driftY = 0.0;
    ASSERT_EQ(ThreadRandomState(), reference::ThreadState());

    for (int exposure = 0; exposure < 2; ++exposure) {
      SCOPED_TRACE(testing::Message() << "exposure " << exposure);
      fake_clock::Set(5000 + exposure * 61000);
      ASSERT_EQ(camera.StartExposure(1, s.x, s.y, s.width, s.height, 1, 1, 1, 0, 0), 0);
      slow.pixelsRead = 0;
      for (int call = 0; call < 22; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        fake_clock::Advance(7);
        int16_t done = -1;
        int32_t percent = -1;
        camera.ReadImage(&done, &percent);
        const reference::Report want = reference::ReadImage(slow, fake_clock::Now());
        ASSERT_EQ(done, want.done);
        ASSERT_EQ(percent, want.percent);
        ASSERT_EQ(ThreadRandomState(), reference::ThreadState());
      }
      const uint16_t* image = camera.GetImageBuffer();
      ASSERT_TRUE(std::equal(image, image + s.width * s.height, slowFrame.begin()));
      // One correction between the exposures, applied as defined: 0.02 and 0.01 px a unit.
      camera.GuideMove(100, -50);
      slow.driftX += 100 * 0.02;
      slow.driftY += -50 * 0.01;
    }
  }).join();
}

}  // namespace
}  // namespace ccdsim
