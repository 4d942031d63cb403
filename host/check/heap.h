// How much heap the checking child has in use, from the allocator that serves
// it: glibc's malloc statistics, or AddressSanitizer's when it is built in.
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

// Bytes allocated and not yet freed, by the module and the checker together.
size_t HeapInUse() noexcept;

// Address space the allocator itself holds mapped, when it keeps freed blocks
// mapped on purpose (AddressSanitizer's quarantine); 0 otherwise.
size_t AllocatorMappedBytes() noexcept;

}  // namespace ccdcheck

#endif
