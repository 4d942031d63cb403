// The module's only exported symbols. Memory made here is freed here.
#include <new>

#include "plugin/simulator_plugin.h"

#define CCDSIM_EXPORT extern "C" __attribute__((visibility("default")))

CCDSIM_EXPORT CTelvoCCDPlugIn* NewPlugIn() noexcept {
  return new (std::nothrow) ccdsim::CSimulatorPlugIn();
}

CCDSIM_EXPORT void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept { delete plugIn; }
