// What a module can take from the process and fail to give back, measured in
// the checking child: heap bytes, address space (mapped memory, thread stacks),
// threads and open descriptors. The heap comes from heap.h; the rest is the
// platform's own accounting, kept to this one place.
#ifndef CCDSIM_HOST_CHECK_MEMORY_FIGURES_H
#define CCDSIM_HOST_CHECK_MEMORY_FIGURES_H

#include <cstdint>

namespace ccdcheck {

struct MemoryFigures {
  int64_t heapBytes = 0;
  // -1 where the measure is not available (see MeasureMemory).
  int64_t addressSpaceBytes = -1;
  int64_t threads = -1;
  int64_t descriptors = -1;
};

// What the platform calls the descriptors counted: "file descriptors".
const char* DescriptorWord() noexcept;

// The process's figures now. Under AddressSanitizer, whose quarantine keeps
// freed blocks mapped on purpose, the address space leaves out what its
// allocator holds.
MemoryFigures MeasureMemory() noexcept;

}  // namespace ccdcheck

#endif
