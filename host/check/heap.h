// What the checking child's process holds, as leak measures compare it before
// and after repeated operations: one implementation per platform (heap.cpp,
// heap_win.cpp), so that the rules using them are the same everywhere.
#ifndef CCDSIM_HOST_CHECK_HEAP_H
#define CCDSIM_HOST_CHECK_HEAP_H

#include <cstddef>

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

// Bytes allocated and not yet freed, by the module and the checker together:
// glibc's malloc statistics (AddressSanitizer's when it is built in), or on
// Windows the busy blocks of every heap of the process, which count the bytes
// asked for as mallinfo2 does, so one allowance serves both.
size_t HeapInUse() noexcept;

// Open file descriptors, or on Windows handles.
int OpenHandles() noexcept;
// "open file descriptors", "handles": as a report names what OpenHandles counts.
extern const char* const kHandlesName;

// Generic measures of what a module can take besides the heap.
// Reserved address space: VmSize, or every region that is not free.
size_t AddressSpaceBytes() noexcept;
// Threads of this process.
int ThreadCount() noexcept;
// Memory mapped outside the heap and the loaded images: anonymous mappings
// (thread stacks, mmap), or committed private and mapped regions on Windows.
size_t MappedBytes() noexcept;

}  // namespace ccdcheck

#endif
