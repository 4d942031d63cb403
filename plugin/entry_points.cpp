// The module's only exported symbols. Memory made here is freed here.
#include <new>

#include "plugin/simulator_plugin.h"

// ELF: everything else is hidden. PE: ld exports nothing else once anything is dllexport.
#if defined(_WIN32)
#define CCDSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define CCDSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

CCDSIM_EXPORT CTelvoCCDPlugIn* NewPlugIn() noexcept {
  return new (std::nothrow) ccdsim::CSimulatorPlugIn();
}

CCDSIM_EXPORT void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept { delete plugIn; }
