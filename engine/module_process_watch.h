// What the module process of every platform does and says the same way: the
// watch of the running call against its limit, and how an end is worded.
#ifndef CCDSIM_ENGINE_MODULE_PROCESS_WATCH_H
#define CCDSIM_ENGINE_MODULE_PROCESS_WATCH_H

#include <string>

#include "engine/camera_session.h"

namespace ccdengine {

// How often a waiting driver looks for a call in progress when it saw none:
// a hung call is ended at most this long after its limit. Each look is a
// wake-up, which costs more than the look itself on a virtual machine.
inline constexpr int kIdleLookMs = 500;

// "the module crashed in ReadImage (SIGSEGV)", with the platform's name of the fault.
std::string CrashedText(ModuleCall last, const std::string& fault);
// A process that exited by itself: with a status other than 0, or in a call.
std::string ExitedText(ModuleCall last, int status);
// A process that ended in a call, how unknown.
std::string EndedInCallText(ModuleCall last);
// A process that was killed since it did not end within `graceMs` after its last call.
std::string NotEndedText(int graceMs);

}  // namespace ccdengine

#endif
