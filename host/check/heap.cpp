// Process figures on Linux: the allocator's statistics and /proc/self.
#include "host/check/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if CCDCHECK_ADDRESS_SANITIZER
// Part of the sanitizer runtime's public interface; gcc ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ccdcheck {

const char* const kHandlesName = "open file descriptors";

size_t HeapInUse() noexcept {
#if CCDCHECK_ADDRESS_SANITIZER
  // The sanitizer replaces malloc, so glibc's arenas would show nothing.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

int OpenHandles() noexcept {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t AddressSpaceBytes() noexcept {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

int ThreadCount() noexcept {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

size_t MappedBytes() noexcept {
  std::ifstream maps("/proc/self/maps");
  size_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    // Anonymous: no file behind it and none of the kernel's named regions.
    if (inode != "0" || !path.empty()) continue;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    total += std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
  }
  return total;
}

}  // namespace ccdcheck
