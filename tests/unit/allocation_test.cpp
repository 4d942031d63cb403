// The frame buffer's life: one buffer per open camera, none before Open, and
// a clean failure when memory is short. The array allocation functions of this
// test program are replaced so that buffers can be counted and refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "camera/connection.h"
#include "camera/exposure.h"
#include "plugin/simulator_plugin.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/unit_support.h"

namespace {

constexpr std::size_t kFrameBytes = 768 * 512 * sizeof(uint16_t);

std::atomic<bool> refuseArrays{false};
std::atomic<int> arrayAllocations{0};
std::atomic<int> frameSizedAllocations{0};
// Live frame-sized blocks, so that a release can be matched to its buffer.
std::atomic<void*> liveFrames[8];

int LiveFrameBuffers() {
  int n = 0;
  for (auto& slot : liveFrames) n += slot.load() != nullptr ? 1 : 0;
  return n;
}

void* AllocateArray(std::size_t size) noexcept {
  if (refuseArrays.load()) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  ++arrayAllocations;
  if (p != nullptr && size == kFrameBytes) {
    ++frameSizedAllocations;
    for (auto& slot : liveFrames) {
      void* empty = nullptr;
      if (slot.compare_exchange_strong(empty, p)) break;
    }
  }
  return p;
}

void ReleaseArray(void* p) noexcept {
  if (p == nullptr) return;
  for (auto& slot : liveFrames) {
    void* expected = p;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
  std::free(p);
}

}  // namespace

// Every array form, so that allocation and release always pair up (also under
// the address sanitizer, which checks that they match).
void* operator new[](std::size_t size) {
  void* p = AllocateArray(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateArray(size); }
void operator delete[](void* p) noexcept { ReleaseArray(p); }
void operator delete[](void* p, std::size_t) noexcept { ReleaseArray(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ReleaseArray(p); }

namespace ccdsim {
namespace {

using testing::Fields;

class FrameBufferLife : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock::Set(0);
    refuseArrays = false;
    baseline = LiveFrameBuffers();
  }
  void TearDown() override { refuseArrays = false; }
  int Live() const { return LiveFrameBuffers() - baseline; }

  int baseline = 0;
};

TEST_F(FrameBufferLife, ConstructionAllocatesNothing) {
  const int before = arrayAllocations.load();
  {
    CSimulatorPlugIn plugin;
    EXPECT_EQ(plugin.GetImageBuffer(), nullptr);
  }
  EXPECT_EQ(arrayAllocations.load(), before);
}

TEST_F(FrameBufferLife, OpenHoldsExactlyOneBufferUntilCloseOrDestruction) {
  {
    CSimulatorPlugIn plugin;
    CTelvoCCDPlugIn& camera = plugin;
    const int sized = frameSizedAllocations.load();
    ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
    EXPECT_EQ(frameSizedAllocations.load(), sized + 1);  // 768 x 512 pixels of 16 bits
    EXPECT_EQ(Live(), 1);
    ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
    EXPECT_EQ(Live(), 1);
    camera.Close();
    EXPECT_EQ(Live(), 0);
    camera.Close();
    EXPECT_EQ(Live(), 0);
    ASSERT_EQ(camera.Open(0, nullptr), ResultOk);
    EXPECT_EQ(Live(), 1);
  }
  EXPECT_EQ(Live(), 0);  // the destructor released the open camera's buffer
}

TEST_F(FrameBufferLife, OpenWithoutMemoryLeavesTheCameraClosedAndEverythingElseAsItWas) {
  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
  const ConnectOptionValues first{1, 3};
  ASSERT_EQ(camera.Open(0, &first), ResultOk);
  ASSERT_EQ(camera.StartExposure(150, 10, 20, 30, 40, 1, 1, 1, 0, 0), ResultOk);
  camera.GuideMove(10, 10);
  CameraState expected = plugin.State();
  expected.frameBuffer = nullptr;

  refuseArrays = true;
  const ConnectOptionValues second{0, 2};
  EXPECT_EQ(camera.Open(0, &second), ErrOutOfMemory);
  refuseArrays = false;
  EXPECT_EQ(camera.GetImageBuffer(), nullptr);
  EXPECT_EQ(Live(), 0);  // the earlier buffer went first
  EXPECT_EQ(Fields(plugin.State()), Fields(expected));

  ASSERT_EQ(camera.Open(0, &second), ResultOk);
  EXPECT_EQ(Live(), 1);
}

TEST_F(FrameBufferLife, ReadoutAfterAFailedOpenTouchesNothing) {
  CSimulatorPlugIn plugin;
  CTelvoCCDPlugIn& camera = plugin;
  ASSERT_EQ(camera.StartExposure(0, 0, 0, 768, 512, 1, 1, 1, 0, 0), ResultOk);
  refuseArrays = true;
  ASSERT_EQ(camera.Open(0, nullptr), ErrOutOfMemory);
  refuseArrays = false;
  int16_t done = 0;
  EXPECT_EQ(camera.ReadImage(&done, nullptr), ErrNotOpen);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace ccdsim
