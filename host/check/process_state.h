// Process-wide state a module can change behind its host's back: signal
// handlers, the signal mask, the working directory, the file mode mask and the
// locale; and what it writes to standard output, which is a protocol channel
// for some hosts. One implementation per platform (process_state_posix.cpp,
// process_state_win.cpp), each watching what its platform has.
#ifndef CCDSIM_HOST_CHECK_PROCESS_STATE_H
#define CCDSIM_HOST_CHECK_PROCESS_STATE_H

#include <map>
#include <string>

namespace ccdcheck {

// What each piece of state is ("the handler of SIGINT") and its value now.
using ProcessState = std::map<std::string, std::string>;
ProcessState CaptureProcessState();
// What CaptureProcessState watches, as a report lists it.
extern const char* const kWatchedState;

// Sends standard output to a file of its own while it lives; what was written
// is then given back by Take. Standard error is left alone.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores standard output and returns what was written to it meanwhile.
  std::string Take();

 private:
  // C runtime descriptors: the saved standard output and the capturing file.
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace ccdcheck

#endif
