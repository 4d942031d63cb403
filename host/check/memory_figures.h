// What a module can take from the process and fail to give back, measured in
// the checking child before and after repeated operations: heap bytes, address
// space, mapped memory (thread stacks among it), threads and open handles. One
// implementation per platform (memory_figures_linux.cpp, memory_figures_win.cpp), so
// that the rules using them are the same everywhere.
#ifndef CCDSIM_HOST_CHECK_MEMORY_FIGURES_H
#define CCDSIM_HOST_CHECK_MEMORY_FIGURES_H

#include <cstdint>

namespace ccdcheck {

// gcc says so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CCDCHECK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CCDCHECK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef CCDCHECK_ADDRESS_SANITIZER
#define CCDCHECK_ADDRESS_SANITIZER 0
#endif

inline constexpr bool kAddressSanitizer = CCDCHECK_ADDRESS_SANITIZER == 1;

// What the platform calls the handles counted, as a report names them; a macro
// too, for report texts put together at compile time.
#if defined(_WIN32)
#define CCDCHECK_HANDLES_NAME "open handles"
#else
#define CCDCHECK_HANDLES_NAME "open file descriptors"
#endif
inline constexpr const char* kHandlesName = CCDCHECK_HANDLES_NAME;

// Each figure is -1 where the platform cannot tell it.
struct MemoryFigures {
  // Bytes allocated and not yet freed, by the module and the checker together:
  // glibc's malloc statistics (AddressSanitizer's when it is built in), or on
  // Windows the busy blocks of every heap of the process, which count the bytes
  // asked for as mallinfo2 does, so one allowance serves both.
  int64_t heapBytes = -1;
  // Reserved address space: VmSize, or every region that is not free.
  int64_t addressSpaceBytes = -1;
  // Memory mapped outside the heap and the loaded images: anonymous mappings
  // (thread stacks, mmap), or committed private and mapped regions on Windows.
  int64_t mappedBytes = -1;
  int64_t threads = -1;
  // File descriptors, or on Windows handles.
  int64_t handles = -1;
};

// The process's figures now. Under AddressSanitizer, whose quarantine keeps
// freed blocks mapped on purpose, the address space and the mapped memory
// leave out what its allocator holds.
MemoryFigures MeasureMemory() noexcept;

}  // namespace ccdcheck

#endif
