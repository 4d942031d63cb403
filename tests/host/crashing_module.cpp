// A module whose NewPlugIn dies of a fault: the host cannot survive it, but
// must say where to look before it goes.
#include <csignal>

#include "plugin/telvo_ccd_plugin.h"

extern "C" __attribute__((visibility("default"))) CTelvoCCDPlugIn* NewPlugIn() noexcept {
  std::raise(SIGSEGV);
  return nullptr;
}

extern "C" __attribute__((visibility("default"))) void DeletePlugIn(CTelvoCCDPlugIn*) noexcept {}
