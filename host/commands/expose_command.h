// The expose command's work on a loaded camera, callable in-process so the
// tests can show on the fake clock what happens before the first exposure.
#ifndef CCDSIM_HOST_COMMANDS_EXPOSE_COMMAND_H
#define CCDSIM_HOST_COMMANDS_EXPOSE_COMMAND_H

#include <cstdio>
#include <string>

#include "host/commands/cli_support.h"
#include "host/session/host_clock.h"

namespace ccdhost {

struct ExposeSettings {
  CameraOptionArgs options;
  double seconds = 1.0;
  bool dark = false;
  std::string subframe;  // X,Y,W,H in sensor pixels, or empty for the whole sensor
  int32_t bin = 1;
  int32_t count = 1;
  std::string out = "frame-{n}.fits";
  std::string png;  // empty: no quick-look
  bool overwrite = false;
};

// Checks every output file, then connects, takes `count` frames, bins them and
// writes each as FITS (and PNG), printing progress and "wrote" lines to `log`
// (each only once its file is in place). Throws HostError.
void RunExposeSession(CTelvoCCDPlugIn& camera, const DescriptionInfo& description, const ExposeSettings& settings,
                      HostClock& clock, std::FILE* log);

}  // namespace ccdhost

#endif
