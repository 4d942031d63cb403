// The one failure type of the host's own code: a message for the user and the
// process exit status it leads to.
#ifndef CCDSIM_HOST_SESSION_HOST_ERROR_H
#define CCDSIM_HOST_SESSION_HOST_ERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ccdhost {

enum ExitStatus : int {
  kExitFailure = 1,       // an operation of the module or of the host failed
  kExitModuleError = 2,   // the module could not be loaded or gave no camera
  kExitUsage = 3,         // arguments that only the module's answers can refuse
  kExitOutput = 4,        // an output path refused: before anything is exposed, or at a rename onto a file that appeared
  kExitNotDurable = 5,    // a file was written and renamed into place, but its folder could not be synced
};

class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message, int exitStatus = kExitFailure)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const noexcept { return exitStatus_; }

 private:
  int exitStatus_;
};

// Throws HostError naming `operation` and the code's name when `code` is negative.
void CheckResult(const char* operation, int32_t code);

}  // namespace ccdhost

#endif
