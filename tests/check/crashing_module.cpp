// A module whose NewPlugIn dies of the fault CRASH_KIND names, so that the
// checker's report of each kind of crash is seen: "stack_overflow" or
// "illegal_instruction".
#include <cstddef>
#include <cstring>

#include "plugin/telvo_ccd_plugin.h"

namespace {

constexpr const char* kKind = CRASH_KIND;
constexpr size_t kFrameBytes = 4096;

// Each call keeps a page of its own alive, so it cannot become a loop.
size_t Recurse(size_t depth) {
  volatile char frame[kFrameBytes];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + static_cast<size_t>(frame[0]);
}

}  // namespace

#if defined(_WIN32)
#define CRASHING_EXPORT extern "C" __declspec(dllexport)
#else
#define CRASHING_EXPORT extern "C" __attribute__((visibility("default")))
#endif

CRASHING_EXPORT CTelvoCCDPlugIn* NewPlugIn() noexcept {
  if (std::strcmp(kKind, "stack_overflow") == 0) Recurse(0);
  __builtin_trap();
}

CRASHING_EXPORT void DeletePlugIn(CTelvoCCDPlugIn*) noexcept {}
