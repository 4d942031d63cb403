// Linux: /proc/self/status for the address space and the thread count,
// /proc/self/fd for the descriptors.
#include "host/check/memory_figures.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "host/check/heap.h"

namespace ccdcheck {
namespace {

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

const char* DescriptorWord() noexcept { return "file descriptors"; }

MemoryFigures MeasureMemory() noexcept {
  MemoryFigures m;
  m.heapBytes = static_cast<int64_t>(HeapInUse());
  const int64_t kb = StatusField("VmSize");
  m.addressSpaceBytes = kb < 0 ? -1 : kb * 1024 - static_cast<int64_t>(AllocatorMappedBytes());
  m.threads = StatusField("Threads");
  m.descriptors = OpenDescriptors();
  return m;
}

}  // namespace ccdcheck
