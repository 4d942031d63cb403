// Linux: the allocator's statistics, and /proc/self for the rest (status for
// the address space and the thread count, maps for the anonymous mappings, fd
// for the descriptors).
#include "host/check/memory_figures.h"

#include <dirent.h>
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#if CCDCHECK_ADDRESS_SANITIZER
// Part of the sanitizer runtime's public interface; gcc ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace ccdcheck {
namespace {

int64_t HeapInUse() noexcept {
#if CCDCHECK_ADDRESS_SANITIZER
  // The sanitizer replaces malloc, so glibc's arenas would show nothing.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// Address space the allocator itself holds mapped, when it keeps freed blocks
// mapped on purpose (AddressSanitizer's quarantine); 0 otherwise.
int64_t AllocatorMappedBytes() noexcept {
#if CCDCHECK_ADDRESS_SANITIZER
  return static_cast<int64_t>(__sanitizer_get_heap_size());
#else
  return 0;
#endif
}

// A "Key:   value" line of /proc/self/status; VmSize is given in kB.
int64_t StatusField(const char* key) noexcept {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  const size_t keyLength = std::strlen(key);
  char line[256];
  int64_t value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      long long n = 0;
      if (std::sscanf(line + keyLength + 1, "%lld", &n) == 1) value = n;
      break;
    }
  }
  std::fclose(f);
  return value;
}

int64_t AnonymousMappedBytes() noexcept {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  int64_t total = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    uintmax_t from = 0;
    uintmax_t to = 0;
    unsigned long long inode = 0;
    int pathAt = 0;
    // start-end perms offset device inode [path]
    if (std::sscanf(line, "%jx-%jx %*s %*s %*s %llu %n", &from, &to, &inode, &pathAt) < 3) continue;
    // Anonymous: no file behind it and none of the kernel's named regions.
    const bool named = pathAt > 0 && line[pathAt] != '\0' && line[pathAt] != '\n';
    if (inode != 0 || named) continue;
    total += static_cast<int64_t>(to - from);
  }
  std::fclose(f);
  return total;
}

int64_t OpenDescriptors() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory stream's own descriptor.
  return n - 1;
}

}  // namespace

MemoryFigures MeasureMemory() noexcept {
  MemoryFigures m;
  m.heapBytes = HeapInUse();
  const int64_t allocator = AllocatorMappedBytes();
  const int64_t kb = StatusField("VmSize");
  m.addressSpaceBytes = kb < 0 ? -1 : kb * 1024 - allocator;
  const int64_t mapped = AnonymousMappedBytes();
  m.mappedBytes = mapped < 0 ? -1 : mapped - allocator;
  m.threads = StatusField("Threads");
  m.handles = OpenDescriptors();
  return m;
}

}  // namespace ccdcheck
