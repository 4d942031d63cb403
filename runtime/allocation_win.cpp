// The DLL's own nothrow allocation. The C++ runtime's catches bad_alloc, which
// links the unwinder in; on i686 that registers the DLL's unwind tables through
// winpthread at load, leaving an event and a thread handle behind at each unload.
// malloc and free are what the runtime's own operator new and delete use.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
