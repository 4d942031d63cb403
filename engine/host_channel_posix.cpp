// The module host's channel on POSIX: the socket and the memory file on the
// descriptors the driver set up before exec.
#include "engine/host_channel.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ccdengine {

bool HostChannel::Open(int, char**) {
  // Gone with the driver, even when a module call never returns: its end of
  // the socket closes with it. (PR_SET_PDEATHSIG would follow the thread that
  // started this process, which a server may end while the connection lives.)
  std::thread([] {
    pollfd fd{wire::kSocketFd, 0, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
  // The driver's stdout may be its protocol channel: what a module prints goes to stderr.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::closefrom(wire::kWakeFd + 1);
  void* page = ::mmap(nullptr, wire::kFrameOffset, PROT_READ | PROT_WRITE, MAP_SHARED, wire::kMemoryFd, 0);
  if (page == MAP_FAILED) return false;
  control_ = static_cast<wire::Control*>(page);
  return true;
}

bool HostChannel::Send(const void* record, size_t bytes) noexcept {
  return ::send(wire::kSocketFd, record, bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
}

HostChannel::Got HostChannel::Receive(void* buffer, size_t& bytes, int timeoutMs) noexcept {
  for (;;) {
    pollfd fd{wire::kSocketFd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Got::Gone;
    if (ready == 0) return Got::Timeout;
    const ssize_t n = ::recv(wire::kSocketFd, buffer, wire::kMaxRecord, 0);
    if (n <= 0) return Got::Gone;
    bytes = static_cast<size_t>(n);
    return Got::Record;
  }
}

void HostChannel::WakeThrough(bool given) noexcept {
  if (given) {
    wake_ = wire::kWakeFd;
  } else {
    ::close(wire::kWakeFd);  // whatever the driver's process left there
  }
}

void HostChannel::Wake() noexcept {
  if (wake_ < 0) return;
  // Non-blocking: a full pipe already has the event loop's attention.
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &byte, 1);
}

void* HostChannel::FrameArea(size_t bytes) noexcept {
  if (bytes <= mapped_) return frame_;
  if (frame_ != nullptr) ::munmap(frame_, mapped_);
  frame_ = nullptr;
  mapped_ = 0;
  // The driver sealed the file against shrinking: grow it only.
  struct stat info {};
  if (::fstat(wire::kMemoryFd, &info) != 0) return nullptr;
  const off_t needed = static_cast<off_t>(wire::kFrameOffset + bytes);
  if (info.st_size < needed && ::ftruncate(wire::kMemoryFd, needed) != 0) return nullptr;
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, wire::kMemoryFd, wire::kFrameOffset);
  if (at == MAP_FAILED) return nullptr;
  frame_ = at;
  mapped_ = bytes;
  return frame_;
}

}  // namespace ccdengine
