// The process figures the leak rules compare (host/check/memory_figures.h), on the
// platform's own implementation: each must rise when its kind of resource is
// taken, and fall back when it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/check/memory_figures.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using ccdcheck::MeasureMemory;

constexpr size_t kBlocks = 100;
constexpr size_t kBlockBytes = 256;
constexpr int64_t kMappedBytes = 8 << 20;
// Under AddressSanitizer the figures leave out what its allocator holds, and
// that moves in chunks of a few hundred KiB as the measuring itself allocates.
constexpr int64_t kAllocatorSlack = 1 << 20;
constexpr int kHandles = 20;

TEST(ProcessFigures, HeapCountsTheBytesAskedFor) {
  const int64_t before = MeasureMemory().heapBytes;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(new char[kBlockBytes]);
  const int64_t during = MeasureMemory().heapBytes;
  EXPECT_GE(during, before + int64_t{kBlocks * kBlockBytes});
  blocks.clear();
  EXPECT_LT(MeasureMemory().heapBytes, during - int64_t{kBlocks * kBlockBytes / 2});
}

TEST(ProcessFigures, HandlesCountEachOne) {
  const int64_t before = MeasureMemory().handles;
#if defined(_WIN32)
  std::vector<HANDLE> handles;
  for (int i = 0; i < kHandles; ++i) handles.push_back(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(MeasureMemory().handles, before + kHandles);
  for (HANDLE h : handles) ::CloseHandle(h);
#else
  std::vector<int> fds;
  for (int i = 0; i < kHandles; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(MeasureMemory().handles, before + kHandles);
  for (int fd : fds) ::close(fd);
#endif
  EXPECT_EQ(MeasureMemory().handles, before);
}

TEST(ProcessFigures, ThreadCountSeesARunningThread) {
  const int64_t before = MeasureMemory().threads;
  ASSERT_GE(before, 1);
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    started = true;
    while (!stop) std::this_thread::yield();
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(MeasureMemory().threads, before + 1);
  stop = true;
  t.join();
}

TEST(ProcessFigures, MappedMemoryAndAddressSpaceSeeAMapping) {
  const ccdcheck::MemoryFigures before = MeasureMemory();
  ASSERT_GE(before.mappedBytes, 0);
  ASSERT_GE(before.addressSpaceBytes, 0);
#if defined(_WIN32)
  void* m = ::VirtualAlloc(nullptr, kMappedBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* m = ::mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
  ASSERT_NE(m, nullptr);
  const ccdcheck::MemoryFigures during = MeasureMemory();
  EXPECT_GE(during.mappedBytes, before.mappedBytes + kMappedBytes - kAllocatorSlack);
  EXPECT_GE(during.addressSpaceBytes, before.addressSpaceBytes + kMappedBytes - kAllocatorSlack);
#if defined(_WIN32)
  ::VirtualFree(m, 0, MEM_RELEASE);
#else
  ::munmap(m, kMappedBytes);
#endif
}

}  // namespace
