// Objects on different threads share nothing but the clock: two objects driven
// at the same time from two threads of one host. Run under ThreadSanitizer,
// this must report nothing; in any build each thread's frames must match what
// the same calls give on a fresh thread alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "loader/module_loader.h"
#include "plugin/telvo_ccd_plugin.h"

namespace {

constexpr int32_t kSubX = 352, kSubY = 224, kSubW = 64, kSubH = 64;  // around star 3
constexpr int kFrames = 8;

using ccdhost::LoadedModule;

// Lets two threads go at once. Not std::latch: the libstdc++ of MinGW's GCC 12
// waits on it without a futex and can miss the wake-up, hanging the test.
class StartGate {
 public:
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == 2) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return arrived_ == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int arrived_ = 0;
};

struct CameraRun {
  std::vector<uint16_t> pixels;  // every frame, one after the other
  int faults = 0;                // unexpected results
};

// One object's life on the calling thread: connect with noise and the random
// walk (both from the thread's own generator, none from the clock), then
// light frames read out in full.
CameraRun DriveOneCamera(const LoadedModule& module, StartGate* start) {
  CameraRun run;
  CTelvoCCDPlugIn* camera = module.newPlugIn()();
  if (camera == nullptr) return {{}, 1};
  if (start != nullptr) start->ArriveAndWait();
  const ConnectOptionValues options{1, 1};
  run.faults += camera->Open(0, &options) != ResultOk;
  for (int frame = 0; frame < kFrames; ++frame) {
    run.faults += camera->StartExposure(0, kSubX, kSubY, kSubW, kSubH, 1, 1, 1, 0, 0) != ResultOk;
    int32_t status = 0;
    int16_t shutter = 0;
    camera->GetStatus(&status, &shutter);
    camera->AbortExposure();
    // Whatever phase the real clock has reached by now: only the frames count here.
    camera->GetStatus(&status, &shutter);
    camera->GuideMove(frame, -frame);
    int16_t done = 0;
    int32_t percent = 0;
    for (int call = 0; call < 21 && done == 0; ++call) {
      run.faults += camera->ReadImage(&done, &percent) != ResultOk;
    }
    run.faults += done != 1 || percent != 100;
    const uint16_t* buffer = camera->GetImageBuffer();
    run.pixels.insert(run.pixels.end(), buffer, buffer + kSubW * kSubH);
  }
  camera->Close();
  module.deletePlugIn()(camera);
  return run;
}

TEST(Threads, TwoObjectsOnTwoThreadsAtOnce) {
  const LoadedModule module(CCDSIM_MODULE_PATH);
  ASSERT_TRUE(module.ok()) << module.error();

  // The reference: the same calls on a fresh thread with nothing else running.
  CameraRun alone;
  std::thread([&] { alone = DriveOneCamera(module, nullptr); }).join();
  ASSERT_EQ(alone.faults, 0);

  StartGate start;
  CameraRun runs[2];
  std::thread a([&] { runs[0] = DriveOneCamera(module, &start); });
  std::thread b([&] { runs[1] = DriveOneCamera(module, &start); });
  a.join();
  b.join();
  for (const CameraRun& run : runs) {
    EXPECT_EQ(run.faults, 0);
    EXPECT_EQ(run.pixels, alone.pixels) << "one thread's calls changed the other's frames";
  }
}

// The host may also keep several objects on one thread while another thread
// works: objects on the same thread share that thread's sequence, so only
// the other thread must be unaffected.
TEST(Threads, ObjectsCreatedAndDestroyedWhileAnotherThreadReadsOut) {
  const LoadedModule module(CCDSIM_MODULE_PATH);
  ASSERT_TRUE(module.ok()) << module.error();

  CameraRun alone;
  std::thread([&] { alone = DriveOneCamera(module, nullptr); }).join();

  StartGate start;
  CameraRun reader;
  int churnFaults = 0;
  std::thread a([&] { reader = DriveOneCamera(module, &start); });
  std::thread b([&] {
    start.ArriveAndWait();
    for (int i = 0; i < 50; ++i) {
      CTelvoCCDPlugIn* camera = module.newPlugIn()();
      if (camera == nullptr) {
        ++churnFaults;
        continue;
      }
      const ConnectOptionValues options{1, 3};
      churnFaults += camera->Open(0, &options) != ResultOk;
      churnFaults += camera->StartExposure(0, 0, 0, 16, 16, 1, 1, 1, 0, 0) != ResultOk;
      int16_t done = 0;
      int32_t percent = 0;
      for (int call = 0; call < 21 && done == 0; ++call) camera->ReadImage(&done, &percent);
      churnFaults += done != 1;
      module.deletePlugIn()(camera);
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(churnFaults, 0);
  EXPECT_EQ(reader.faults, 0);
  EXPECT_EQ(reader.pixels, alone.pixels);
}

}  // namespace
