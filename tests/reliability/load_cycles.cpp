// Loads and unloads the module the way a host does, many times over:
// dlopen -> NewPlugIn -> Open -> expose -> read out -> DeletePlugIn -> dlclose.
// Usage: ccdsim_load_cycles MODULE CYCLES [--heap-check]
// With --heap-check the heap in use must not grow from the first cycles to
// the last. Exits non-zero on the first fault, naming it.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/telvo_ccd_plugin.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CCDSIM_SANITIZED_HEAP 1
// From the sanitizer runtime; gcc ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Cycles that may still grow the heap once: the loader's caches, the first
// thread-local block of the module, stdio's buffer.
constexpr long kWarmUpCycles = 10;
// Fewer bytes than the smallest block a leak of one per cycle would leave.
constexpr long kAllowedGrowthBytes = 1000;

long HeapInUse() {
#ifdef CCDSIM_SANITIZED_HEAP
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks such as the frame buffer are mapped apart from the arena.
  return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

int Fail(long cycle, const char* what) {
  std::fprintf(stderr, "cycle %ld: %s\n", cycle, what);
  return 1;
}

// One whole host session on a freshly loaded module; null on success.
const char* Cycle(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return dlerror();
  auto newPlugIn = reinterpret_cast<NewPlugInFn>(dlsym(module, TELVO_NEW_PLUGIN_SYMBOL));
  auto deletePlugIn = reinterpret_cast<DeletePlugInFn>(dlsym(module, TELVO_DELETE_PLUGIN_SYMBOL));
  if (newPlugIn == nullptr || deletePlugIn == nullptr) return "entry points missing";

  const char* fault = nullptr;
  CTelvoCCDPlugIn* camera = newPlugIn();
  if (camera == nullptr) return "NewPlugIn returned null";
  const ConnectOptionValues options{1, 3};
  if (camera->Open(0, &options) != ResultOk || camera->GetImageBuffer() == nullptr) {
    fault = "Open failed";
  }
  // A light frame around the brightest star: noise, guide errors and stamping.
  if (fault == nullptr && camera->StartExposure(0, 448, 320, 128, 128, 1, 1, 1, 0, 0) != ResultOk) {
    fault = "StartExposure refused";
  }
  int32_t status = 0;
  int16_t shutter = 0;
  camera->GetStatus(&status, &shutter);
  camera->AbortExposure();
  camera->GuideMove(10, -10);
  int16_t done = 0;
  int32_t percent = 0;
  for (int call = 0; fault == nullptr && call < 21 && done == 0; ++call) {
    if (camera->ReadImage(&done, &percent) != ResultOk) fault = "ReadImage failed";
  }
  if (fault == nullptr && (done != 1 || percent != 100)) fault = "readout did not finish";
  deletePlugIn(camera);  // destroyed while open: the buffer goes with it

  if (dlclose(module) != 0) return dlerror();
  // Really gone: a module that pins itself would keep its memory forever.
  void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    dlclose(still);
    return "module still loaded after dlclose";
  }
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODULE CYCLES [--heap-check]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const long cycles = std::strtol(argv[2], nullptr, 10);
  const bool heapCheck = argc > 3 && std::strcmp(argv[3], "--heap-check") == 0;
  if (cycles <= kWarmUpCycles) return Fail(0, "too few cycles to compare the heap");

  long heapAfterWarmUp = 0;
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    if (const char* fault = Cycle(path)) return Fail(cycle, fault);
    if (cycle == kWarmUpCycles) heapAfterWarmUp = HeapInUse();
  }
  const long heapAtEnd = HeapInUse();
  std::printf("%ld load/unload cycles; heap in use after %ld: %ld bytes, at the end: %ld bytes\n",
              cycles, kWarmUpCycles, heapAfterWarmUp, heapAtEnd);
  if (heapCheck && heapAtEnd - heapAfterWarmUp >= kAllowedGrowthBytes) {
    return Fail(cycles, "the heap grew over the cycles");
  }
  return 0;
}
