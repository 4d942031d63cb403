// How much heap the checking child has in use, from the allocator that serves
// it: glibc's malloc statistics, or AddressSanitizer's when it is built in.
#ifndef CCDSIM_HOST_CHECK_HEAP_H
#define CCDSIM_HOST_CHECK_HEAP_H

#include <cstddef>

namespace ccdcheck {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Bytes allocated and not yet freed, by the module and the checker together.
size_t HeapInUse() noexcept;

}  // namespace ccdcheck

#endif
