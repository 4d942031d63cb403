// Heap statistics of the running process.
#include "host/check/heap.h"

#include <malloc.h>

#if CCDCHECK_ADDRESS_SANITIZER
// Part of the sanitizer runtime's public interface; gcc ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace ccdcheck {

size_t HeapInUse() noexcept {
#if CCDCHECK_ADDRESS_SANITIZER
  // The sanitizer replaces malloc, so glibc's arenas would show nothing.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

size_t AllocatorMappedBytes() noexcept {
#if CCDCHECK_ADDRESS_SANITIZER
  return __sanitizer_get_heap_size();
#else
  return 0;
#endif
}

}  // namespace ccdcheck
