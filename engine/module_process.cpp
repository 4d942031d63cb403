// One module host process over posix_spawn, a socket pair and a sealed memfd.
#include "engine/module_process.h"
#include "engine/module_process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "loader/posix_process.h"

// Runs one child process for a camera module and turns the way it ended into text for the driver.
// Spawn sets up the socket, memory file and control page, starts the host and sends the Start
// record; after that, records pass through SendBytes and the two receive methods, while pixels
// stay in shared memory between Frame and ReleaseFrame. Receive and WaitEnd also watch for hangs.
// Each end they detect goes through Reap, which collects the exit status, settles ending_ and
// clears pid_. Descriptors and mappings outlive the process until Release.
extern char** environ;

namespace ccdengine {
namespace {

// Descriptors at or above this are never the host's fixed ones.
constexpr int kHighFd = 10;
// waitpid has no timeout, so a grace period is a loop of non-blocking checks with this sleep
// between them.
constexpr auto kReapStep = std::chrono::milliseconds(5);

// The file type is checked as well because directories pass X_OK too. The error_code overload
// makes a missing path a plain false instead of an exception.
bool IsExecutable(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Starts the host with its socket and memory on their fixed descriptors; 0 or an errno.
// `wake` < 0: the host gets no wire::kWakeFd.
int StartHost(const std::string& host, int socket, int memory, int wake, pid_t& pid) {
  std::string program = host;
#ifdef CCDSIM_MODULE_HOST_EMULATOR
  // A cross build run under user-mode emulation: the kernel cannot run the host
  // itself, and the emulator does not follow exec, so the child tries the host
  // first (as on the board) and then the emulator. A fork, because the emulator
  // reports a failed exec from posix_spawn's child as success.
  std::string emulator = CCDSIM_MODULE_HOST_EMULATOR;
  // exec takes mutable argument strings, hence the local std::string copies, which must live until
  // the call.
  char* direct[] = {program.data(), nullptr};
  char* emulated[] = {emulator.data(), program.data(), nullptr};
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    // The sources must lie at kHighFd or above: were `memory` descriptor 3, the first dup2 onto
    // kSocketFd would replace it before it was copied to 4.
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(socket, wire::kSocketFd) < 0 ||
        ::dup2(memory, wire::kMemoryFd) < 0 || (wake >= 0 && ::dup2(wake, wire::kWakeFd) < 0)) {
      ::_exit(127);
    }
    ::execve(direct[0], direct, environ);
    if (errno == ENOEXEC) ::execve(emulated[0], emulated, environ);
    ::_exit(127);
  }
  // A failed exec is not visible here. It shows up later as a child that exited with 127.
  return 0;
#else
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, socket, wire::kSocketFd);
  ::posix_spawn_file_actions_adddup2(&actions, memory, wire::kMemoryFd);
  if (wake >= 0) ::posix_spawn_file_actions_adddup2(&actions, wake, wire::kWakeFd);
  char* argv[] = {program.data(), nullptr};
  // posix_spawn returns its error number directly rather than through errno.
  const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned;
#endif
}

}  // namespace

// Looks beside the running executable first, then at the path compiled in, if there is one. Empty
// when neither is an executable file.
std::string FindModuleHost() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = exe.parent_path() / wire::kHostFileName;
    if (IsExecutable(beside)) return beside.string();
  }
#ifdef CCDSIM_MODULE_HOST_BUILT
  if (IsExecutable(CCDSIM_MODULE_HOST_BUILT)) return CCDSIM_MODULE_HOST_BUILT;
#endif
  return {};
}

// True until the process is reaped, so one that has died but was not yet waited for still counts
// as running.
bool ModuleProcess::running() const noexcept { return pid_ > 0; }

ModuleProcess::~ModuleProcess() {
  // Must precede Release: Reap reads the call in progress from the control page, which Release
  // unmaps.
  if (pid_ > 0) Kill("");
  Release();
}

bool ModuleProcess::Spawn(const wire::Start& start, std::string& error, int wakeFd) {
  const std::string host = FindModuleHost();
  if (host.empty()) {
    error = std::string("cannot find ") + wire::kHostFileName + " beside the driver or in the build tree";
    return false;
  }
  int pair[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children the driver starts. A stray copy of the
  // host's end would keep the socket open after the host died, and its end would go unnoticed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("cannot make the module host's socket: ") + std::strerror(errno);
    return false;
  }
  socket_ = pair[0];
  const int childSocket = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kHighFd);
  ::close(pair[1]);
  const int memory = ::memfd_create("ccdsim-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  memory_ = memory >= 0 ? ::fcntl(memory, F_DUPFD_CLOEXEC, kHighFd) : -1;
  if (memory >= 0) ::close(memory);
  // Sealed against shrinking: a frame mapped here can never fault for a file cut short.
  if (childSocket < 0 || memory_ < 0 || ::ftruncate(memory_, wire::kFrameOffset) != 0 ||
      ::fcntl(memory_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    // The text is built before the cleanup, whose calls may change errno.
    error = std::string("cannot make the module host's shared memory: ") + std::strerror(errno);
    if (childSocket >= 0) ::close(childSocket);
    Release();
    return false;
  }
  void* page = ::mmap(nullptr, wire::kFrameOffset, PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
  if (page == MAP_FAILED) {
    error = std::string("cannot map the module host's shared memory: ") + std::strerror(errno);
    ::close(childSocket);
    Release();
    return false;
  }
  // The newly extended file reads as zeros, so the page starts with no call running and no frame
  // held.
  control_ = static_cast<wire::Control*>(page);
  // Above the fixed ones, so that dup2 always makes a new descriptor without close-on-exec.
  const int childWake = wakeFd >= 0 ? ::fcntl(wakeFd, F_DUPFD_CLOEXEC, kHighFd) : -1;
  if (wakeFd >= 0 && childWake < 0) {
    // The driver would wait for wakes that never come.
    error = std::string("cannot hand the event loop's pipe to the module host: ") + std::strerror(errno);
    ::close(childSocket);
    Release();
    return false;
  }

  pid_t pid = -1;
  const int spawned = StartHost(host, childSocket, memory_, childWake, pid);
  ::close(childSocket);
  if (childWake >= 0) ::close(childWake);
  if (spawned != 0) {
    error = "cannot start " + host + ": " + std::strerror(spawned);
    Release();
    return false;
  }
  pid_ = pid;
  wire::Start sent = start;
  // Tells the host whether descriptor 5 is the pipe; if not, the host closes whatever it finds
  // there.
  sent.wake = childWake >= 0 ? 1 : 0;
  if (!Send(sent)) {
    // No grace: one check for an exit, then SIGKILL.
    Reap(0);
    error = ending_.empty() ? "the module host ended before it was given the module" : ending_;
    return false;
  }
  return true;
}

// A record goes out whole or not at all. A full socket buffer gives false, just as a closed peer
// does.
bool ModuleProcess::SendBytes(const void* data, size_t size) noexcept {
  if (socket_ < 0) return false;
  // Never blocks the driver: a host that stopped reading is hung, and the watch ends it.
  for (;;) {
    const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(size);
  }
}

// A negative timeout waits until a record comes or the process ends. The wait is cut into slices
// so hangs are noticed: with 200 ms left and the next look due in 50, poll gets 50, then
// KillIfHung runs.
ModuleProcess::Got ModuleProcess::Receive(void* buffer, size_t& bytes, int timeoutMs) {
  if (pid_ <= 0) return Got::Ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    int wait = MsToNextLook();
    if (timeoutMs >= 0) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait));
    }
    pollfd fd{socket_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait);
    if (ready < 0 && errno != EINTR) {
      Kill(std::string("cannot wait on the module host: ") + std::strerror(errno));
      return Got::Ended;
    }
    if (ready > 0) {
      // Records the host sent before closing are still delivered first; recv reports the close
      // only once they are read.
      const ssize_t n = ::recv(socket_, buffer, wire::kMaxRecord, MSG_DONTWAIT);
      if (n > 0) {
        bytes = static_cast<size_t>(n);
        return Got::Record;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The other end is closed: the process is ending, or has closed its socket.
      Reap(static_cast<int>(ccdhost::kHangGraceS * 1000));
      return Got::Ended;
    }
    if (KillIfHung()) return Got::Ended;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return Got::Timeout;
  }
}

bool ModuleProcess::TryReceive(void* buffer, size_t& bytes) noexcept {
  if (socket_ < 0) return false;
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer, wire::kMaxRecord, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = static_cast<size_t>(n);
    return true;
  }
}

// Leaves queued records unread. Timeout may come before timeoutMs is up, when a hang check is due
// sooner, and a negative timeout means no wait here, unlike in Receive.
ModuleProcess::Got ModuleProcess::WaitEnd(int timeoutMs) {
  if (pid_ <= 0) return Got::Ended;
  // No events asked for: only the other end closing (POLLHUP) or an error ends the wait.
  pollfd fd{socket_, 0, 0};
  const int ready = ::poll(&fd, 1, std::clamp(MsToNextLook(), 0, std::max(timeoutMs, 0)));
  if (ready < 0 && errno != EINTR) {
    Kill(std::string("cannot wait on the module host: ") + std::strerror(errno));
    return Got::Ended;
  }
  if (ready > 0) {
    Reap(static_cast<int>(ccdhost::kHangGraceS * 1000));
    return Got::Ended;
  }
  return KillIfHung() ? Got::Ended : Got::Timeout;
}

void ModuleProcess::Kill(const std::string& why) {
  // The first reason wins. An empty one leaves the wording to Describe.
  if (ending_.empty()) ending_ = why;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  Reap(-1);
}

// A negative grace blocks until the process ends; otherwise it gets that long before SIGKILL.
void ModuleProcess::Reap(int graceMs) {
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(graceMs, 0));
  int status = 0;
  pid_t reaped = 0;
  for (;;) {
    reaped = ::waitpid(pid_, &status, graceMs < 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (ending_.empty()) {
        ending_ = NotEndedText(graceMs);
      }
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so the next pass can block in waitpid.
      graceMs = -1;
      continue;
    }
    std::this_thread::sleep_for(kReapStep);
  }
  if (control_ != nullptr) {
    const uint32_t raw = control_->call.load(std::memory_order_acquire);
    // The host can write anything to this page, so the number is checked before it becomes an enum
    // value.
    lastCall_ = raw < kModuleCallCount ? static_cast<ModuleCall>(raw) : ModuleCall::None;
  }
  // Reaped elsewhere (SIGCHLD ignored): only the call in progress is known.
  Describe(reaped == pid_ ? status : -1);
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
}

// An exit with status 0 outside any call leaves ending_ empty: a normal end. The same status
// inside a call is reported, since the process left before the module returned.
void ModuleProcess::Describe(int status) {
  if (!ending_.empty()) return;
  const bool inCall = lastCall_ != ModuleCall::None;
  if (status >= 0 && WIFSIGNALED(status)) {
    ending_ = CrashedText(lastCall_, ccdhost::SignalText(WTERMSIG(status)));
  } else if (status >= 0 && WIFEXITED(status) && (WEXITSTATUS(status) != 0 || inCall)) {
    ending_ = ExitedText(lastCall_, WEXITSTATUS(status));
  } else if (status < 0 && inCall) {
    ending_ = EndedInCallText(lastCall_);
  }
}

const uint16_t* ModuleProcess::Frame(size_t bytes) {
  if (memory_ < 0 || bytes == 0) return nullptr;
  if (bytes > mapped_) {
    struct stat info {};
    // Reading a mapping past the file's end would fault. A frame of 1000 x 1000 pixels takes
    // 2,000,000 bytes, so the file must hold at least 2,004,096.
    if (::fstat(memory_, &info) != 0 || static_cast<uint64_t>(info.st_size) < wire::kFrameOffset + bytes) return nullptr;
    if (frame_ != nullptr) ::munmap(frame_, mapped_);
    frame_ = nullptr;
    mapped_ = 0;
    void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, memory_, wire::kFrameOffset);
    if (at == MAP_FAILED) return nullptr;
    frame_ = at;
    mapped_ = bytes;
  }
  // Smaller frames reuse the mapping. The pointer holds until a larger frame is mapped or Release
  // runs.
  return static_cast<const uint16_t*>(frame_);
}

void ModuleProcess::ReleaseFrame() noexcept {
  // Pairs with the host's acquire load: the driver's reads of the frame are finished before the
  // host overwrites it. Until this store, the host's next frame waits.
  if (control_ != nullptr) control_->frameHeld.store(0, std::memory_order_release);
}

// Each member is reset as it is freed, so a second call does nothing.
void ModuleProcess::Release() {
  if (frame_ != nullptr) ::munmap(frame_, mapped_);
  frame_ = nullptr;
  mapped_ = 0;
  if (control_ != nullptr) ::munmap(control_, wire::kFrameOffset);
  control_ = nullptr;
  if (memory_ >= 0) ::close(memory_);
  memory_ = -1;
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

}  // namespace ccdengine
