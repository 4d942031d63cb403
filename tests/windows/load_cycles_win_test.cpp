// Loading and unloading ccdsim.dll over and over, with a noisy exposure read out
// each time, must cost the process nothing: no handle and no TLS slot (a process
// has about a thousand, and a host that runs out is aborted), and each load
// starts the calling thread's generator at 1 again, so every cycle's frame is
// the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loader/module_loader.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ccdhost {
namespace {

constexpr int kCycles = 40;
constexpr int32_t kSide = 8;
// Free handle values in a row after which no more are looked for.
constexpr uintptr_t kHandleGapSlots = 4096;

// GetProcessHandleCount answers 0 under Wine: count the handle values that exist.
int OpenHandles() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
  int n = 0;
  uintptr_t freeRun = 0;
  for (uintptr_t value = 4; freeRun < kHandleGapSlots; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++n;
      freeRun = 0;
    } else {
      ++freeRun;
    }
  }
  return n;
}

// Takes every TLS slot there is, counts them and gives them back.
int FreeTlsSlots() {
  std::vector<DWORD> taken;
  for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) taken.push_back(slot);
  for (DWORD slot : taken) TlsFree(slot);
  return static_cast<int>(taken.size());
}

// One load of the DLL: a camera with noise on, an exposure read out, unloaded.
std::vector<uint16_t> Cycle() {
  LoadedModule module(CCDSIM_MODULE_PATH);
  if (!module.ok()) {
    ADD_FAILURE() << module.error();
    return {};
  }
  PlugInPtr camera = module.NewCamera();
  const ConnectOptionValues noisy{1, 0};
  if (camera == nullptr || camera->Open(0, &noisy) != ResultOk) {
    ADD_FAILURE() << "cannot open a camera";
    return {};
  }
  std::vector<uint16_t> frame;
  if (camera->StartExposure(0, 0, 0, kSide, kSide, 1, 1, 0, 0, 0) == ResultOk) {
    int16_t done = 0;
    int32_t percent = 0;
    for (int call = 0; call < 100 && done == 0; ++call) camera->ReadImage(&done, &percent);
    const uint16_t* pixels = camera->GetImageBuffer();
    if (done == 1 && pixels != nullptr) frame.assign(pixels, pixels + kSide * kSide);
  }
  camera->Close();
  return frame;
}

TEST(LoadCycles, CostNoHandleNorTlsSlotAndRestartTheGenerator) {
  const std::vector<uint16_t> first = Cycle();  // whatever the process sets up once
  ASSERT_EQ(first.size(), static_cast<size_t>(kSide * kSide));
  const int handlesBefore = OpenHandles();
  const int slotsBefore = FreeTlsSlots();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(Cycle(), first) << "cycle " << i;
  }
  EXPECT_EQ(FreeTlsSlots(), slotsBefore) << "TLS slots lost over " << kCycles << " cycles";
  EXPECT_EQ(OpenHandles(), handlesBefore) << "handles left over " << kCycles << " cycles";
}

}  // namespace
}  // namespace ccdhost
