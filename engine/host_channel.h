// The module host process's end of what its driver set up: the record channel,
// the control page and the frame area. One implementation per platform
// (host_channel_posix.cpp, host_channel_win.cpp); the host's logic above it is
// the same everywhere.
#ifndef CCDSIM_ENGINE_HOST_CHANNEL_H
#define CCDSIM_ENGINE_HOST_CHANNEL_H

#include <cstddef>

#include "engine/host_wire.h"

namespace ccdengine {

// One per process: what it stands for is the process's own.
class HostChannel {
 public:
  // Takes over what the driver handed this process on its command line or
  // descriptors, and arranges for the process to end with the driver even
  // while a module call never returns. False if it was not started by a driver.
  bool Open(int argc, char** argv);

  wire::Control* control() const noexcept { return control_; }

  // Sends one record whole, waiting for room. False when the driver is gone.
  bool Send(const void* record, size_t bytes) noexcept;

  enum class Got { Record, Timeout, Gone };
  // Waits up to `timeoutMs` (-1: for good) for one record of at most
  // wire::kMaxRecord bytes into `buffer`.
  Got Receive(void* buffer, size_t& bytes, int timeoutMs) noexcept;

  // Whether the driver handed this process its event loop's pipe (POSIX:
  // wire::kWakeFd) for Wake to write to after each event; without it, that
  // descriptor is not this process's to keep. Windows drivers hand none.
  void WakeThrough(bool given) noexcept;
  // Wakes the driver's event loop, if it asked to be woken so.
  void Wake() noexcept;

  // The frame area, writable and at least `bytes` long (grown if need be,
  // which the driver learns through the control page); null if it cannot be.
  void* FrameArea(size_t bytes) noexcept;

 private:
  wire::Control* control_ = nullptr;
  void* frame_ = nullptr;
  size_t mapped_ = 0;
  int wake_ = -1;
};

}  // namespace ccdengine

#endif
