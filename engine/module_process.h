// The driver's side of one module host process: starting it, talking to it,
// watching its module calls against their limits, and telling how it ended.
// One implementation per platform (module_process.cpp for POSIX,
// module_process_win.cpp) under the same watch (module_process_watch.cpp).
#ifndef CCDSIM_ENGINE_MODULE_PROCESS_H
#define CCDSIM_ENGINE_MODULE_PROCESS_H

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host_wire.h"

namespace ccdengine {

// Where the module host is: beside the running executable, else where this build made it.
std::string FindModuleHost();

class ModuleProcess {
 public:
  ModuleProcess() = default;
  ~ModuleProcess();
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  // Starts the host and sends it `start`; `wakeFd`, when given (POSIX only),
  // becomes its wire::kWakeFd. False with the reason on failure.
  bool Spawn(const wire::Start& start, std::string& error, int wakeFd = -1);
  bool running() const noexcept;

  // False when the host is gone or has stopped reading (its queue is full).
  template <typename Record>
  bool Send(const Record& record) noexcept {
    return SendBytes(&record, sizeof record);
  }

  enum class Got { Record, Timeout, Ended };
  // Waits up to `timeoutMs` (-1: for good) for one record into `buffer`
  // (wire::kMaxRecord bytes), checking the running call against its limit
  // meanwhile. Ended: the process is gone, killed if it hung; ending() says how.
  Got Receive(void* buffer, size_t& bytes, int timeoutMs);
#if !defined(_WIN32)
  // For a host that wakes the driver's event loop itself (wakeFd):
  // one record already waiting, without blocking; false when there is none.
  bool TryReceive(void* buffer, size_t& bytes) noexcept;
  // Waits up to `timeoutMs` for the process to end, reading no records,
  // checking the running call against its limit meanwhile. Ended or Timeout.
  Got WaitEnd(int timeoutMs);
#endif
  // Kills the process if the call running has overrun its hang limit. True when it did.
  bool KillIfHung();
  // Ends the process now, saying why.
  void Kill(const std::string& why);
  // Waits for the process to end and reaps it; kills it when it has not after `graceMs`.
  void Reap(int graceMs);
  // How the process ended: "the module crashed in ReadImage (SIGSEGV)" (on
  // Windows "(access violation, 0xC0000005)"),
  // "ReadImage did not return within 2.0 s ...", or empty for a clean exit.
  const std::string& ending() const noexcept { return ending_; }

  // The frame area's first `bytes`, mapped on demand; null if it is not that large.
  const uint16_t* Frame(size_t bytes);
  // The frame has been copied out: the host may write the next one.
  void ReleaseFrame() noexcept;

 private:
  bool SendBytes(const void* data, size_t size) noexcept;
  // How long a wait may last before the call in progress must be looked at again.
  int MsToNextLook() const noexcept;
  void Release();

#if defined(_WIN32)
  void Describe(uint32_t exitCode);
  // The process, its job, the pipe and the frame section mapped (module_process_win.cpp).
  struct Handles;
  struct Closer {
    void operator()(Handles* handles) const noexcept;
  };
  std::unique_ptr<Handles, Closer> handles_;
#else
  void Describe(int status);
  pid_t pid_ = -1;
  int socket_ = -1;
  int memory_ = -1;
#endif
  wire::Control* control_ = nullptr;
  void* frame_ = nullptr;
  size_t mapped_ = 0;
  ModuleCall lastCall_ = ModuleCall::None;
  std::string ending_;
};

}  // namespace ccdengine

#endif
