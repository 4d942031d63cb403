// How a check gets a process of its own: started, read, watched and ended. The
// rules and the runner that times them are the same on every platform; only
// this differs (fork on POSIX; on Windows the executable starts itself again
// in its child mode). The checker's own process never loads the module.
#ifndef CCDSIM_HOST_CHECK_CHILD_PROCESS_H
#define CCDSIM_HOST_CHECK_CHILD_PROCESS_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/check/probe.h"

namespace ccdcheck {

struct CheckDef;

// How a child process ended.
struct ChildEnd {
  bool crashed = false;  // a fault ended it: a signal, or an exception nothing handled
  std::string cause;     // of a crash: "SIGSEGV", "access violation, 0xC0000005"
  int exitStatus = 0;    // otherwise
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Appends what the child sent since the last call: its messages (see
  // Probe) to `channel`, what it printed to `output`.
  virtual void Read(std::string& channel, std::string& output) = 0;
  // How it ended, or nothing while it runs; with `wait`, blocks until it ends.
  virtual std::optional<ChildEnd> Ended(bool wait) = 0;
  // Ends it and whatever it started, at once.
  virtual void Kill() noexcept = 0;
};

// Starts `def` in a child process of its own, which reports through a Probe.
std::unique_ptr<ChildProcess> StartChild(const CheckDef& def, const CheckContext& context);

// Returns when a child may have something to say or has ended, after at most `ms`.
void WaitForChildren(const std::vector<ChildProcess*>& children, int ms);

// The check with this id, the runner's loading preflight included; null if none.
const CheckDef* FindCheck(const std::string& id);

// In the child: runs `def` under a Probe that writes to `channel`, then ends the process.
[[noreturn]] void RunCheckHere(const CheckDef& def, const CheckContext& context, int channel);

// Writes all of `size` bytes to the parent; false when it is gone.
bool WriteToParent(int channel, const char* data, size_t size) noexcept;

// Where a child starts its check: on Windows, a command line of the executable
// itself that RunChildIfAsked recognises; the entry of every program that runs
// checks (ccdhost, the checker's tests) calls it first. Elsewhere it returns.
void RunChildIfAsked(int argc, char** argv);

// The platform's call that loads a module, as the report names it.
#if defined(_WIN32)
inline constexpr const char* kLoadCall = "LoadLibrary";
inline constexpr const char* kUnloadCall = "FreeLibrary";
#else
inline constexpr const char* kLoadCall = "dlopen";
inline constexpr const char* kUnloadCall = "dlclose";
#endif

}  // namespace ccdcheck

#endif
