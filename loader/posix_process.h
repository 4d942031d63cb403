// POSIX: how the processes that load a module for another name the signal
// that ended one. Used by the checker's child processes and its record of the
// process state, and by the drivers' module host, so all name a signal alike.
#ifndef CCDSIM_LOADER_POSIX_PROCESS_H
#define CCDSIM_LOADER_POSIX_PROCESS_H

#include <string>

namespace ccdhost {

// "SIGSEGV"; "signal 34" for a number without a name (the real-time signals).
std::string SignalText(int signal);

}  // namespace ccdhost

#endif
