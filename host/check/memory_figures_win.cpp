// Windows: heap walks, handle and thread counts, and the address space and the
// mapped memory as VirtualQuery describes them.
#include "host/check/memory_figures.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstddef>
#include <vector>

namespace ccdcheck {
namespace {

// Handle values are multiples of 4, handed out lowest free first, so a leaked
// one lands just past those in use; this many free slots in a row end them.
constexpr int kHandleGapSlots = 1024;

template <typename Visit>
void EachRegion(Visit&& visit) {
  MEMORY_BASIC_INFORMATION m;
  const char* at = nullptr;
  while (::VirtualQuery(at, &m, sizeof m) == sizeof m) {
    visit(m);
    const char* next = static_cast<const char*>(m.BaseAddress) + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
}

size_t HeapInUse() noexcept {
  // Every heap, since a module's C runtime may keep one of its own.
  std::vector<HANDLE> heaps(64);
  for (;;) {
    const DWORD n = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    heaps.resize(n);
  }
  size_t total = 0;
  for (HANDLE heap : heaps) {
    if (!::HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
    }
    ::HeapUnlock(heap);
  }
  return total;
}

int64_t OpenHandles() noexcept {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
  // Wine answers 0: count the handles that exist instead.
  int n = 0;
  int freeRun = 0;
  for (uintptr_t value = 4; freeRun < kHandleGapSlots; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++n;
      freeRun = 0;
    } else {
      ++freeRun;
    }
  }
  return n;
}

size_t AddressSpaceBytes() noexcept {
  size_t total = 0;
  EachRegion([&](const MEMORY_BASIC_INFORMATION& m) {
    if (m.State != MEM_FREE) total += m.RegionSize;
  });
  return total;
}

int64_t ThreadCount() noexcept {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 thread{};
  thread.dwSize = sizeof thread;
  int n = 0;
  for (BOOL more = ::Thread32First(snapshot, &thread); more; more = ::Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

size_t MappedBytes() noexcept {
  size_t total = 0;
  EachRegion([&](const MEMORY_BASIC_INFORMATION& m) {
    if (m.State == MEM_COMMIT && (m.Type == MEM_PRIVATE || m.Type == MEM_MAPPED)) total += m.RegionSize;
  });
  return total;
}

}  // namespace

MemoryFigures MeasureMemory() noexcept {
  MemoryFigures m;
  m.heapBytes = static_cast<int64_t>(HeapInUse());
  m.addressSpaceBytes = static_cast<int64_t>(AddressSpaceBytes());
  m.mappedBytes = static_cast<int64_t>(MappedBytes());
  m.threads = ThreadCount();
  m.handles = OpenHandles();
  return m;
}

}  // namespace ccdcheck
