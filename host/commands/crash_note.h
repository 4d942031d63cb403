// A last word when ccdhost dies of a fault. The module runs in this process,
// so a fault in its code ends the host; the note points to `ccdhost check`,
// which runs each check in a child process and names the call that failed.
#ifndef CCDSIM_HOST_COMMANDS_CRASH_NOTE_H
#define CCDSIM_HOST_COMMANDS_CRASH_NOTE_H

#include <string>

namespace ccdhost {

// From now on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT print the note to
// stderr, then take their previous course (the default: the process dies).
void InstallCrashNote(const std::string& modulePath);

}  // namespace ccdhost

#endif
