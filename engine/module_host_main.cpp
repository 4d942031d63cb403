// ccdsim-module-host: the process a driver runs a camera module in, so that a
// module that crashes or hangs costs this process only. The driver starts it
// with the socket and the shared memory file on known descriptors, and reads
// every module call it makes from the shared control page.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/camera_session.h"
#include "engine/host_wire.h"
#include "loader/description_info.h"
#include "loader/module_loader.h"

namespace ccdengine {
namespace {

constexpr auto kFrameWaitStep = std::chrono::milliseconds(1);

int64_t MonotonicNs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

template <typename Record>
bool SendRecord(const Record& record) {
  return ::send(wire::kSocketFd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
}

void CopyBounded(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

class Host final : public SessionOutput {
 public:
  explicit Host(wire::Control* control) : control_(control) {}

  void Enter(ModuleCall call) noexcept override {
    control_->callStartedNs.store(MonotonicNs(), std::memory_order_relaxed);
    control_->call.store(static_cast<uint32_t>(call), std::memory_order_release);
  }
  void Leave() noexcept override { control_->call.store(static_cast<uint32_t>(ModuleCall::None), std::memory_order_release); }

  void Post(WorkerEvent event) override {
    wire::EventRecord record = Record(event);
    Send(record);
  }

  void Frame(WorkerEvent event, const uint16_t* pixels, size_t count) override {
    wire::EventRecord record = Record(event);
    // Waiting for the driver to take the last frame is no time of the module's.
    Leave();
    const bool free = WaitFrameArea();
    Enter(ModuleCall::GetImageBuffer);
    if (pixels != nullptr && count > 0 && free && MapFrame(count * sizeof(uint16_t))) {
      std::memcpy(frame_, pixels, count * sizeof(uint16_t));
      record.pixelCount = count;
      control_->frameHeld.store(1, std::memory_order_release);
    }
    Send(record);
  }

  // Waits for the next command, or until `until` when given. False when the driver is gone.
  bool Receive(std::optional<CameraSession::Clock::time_point> until) {
    while (pending_.empty()) {
      int timeout = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - CameraSession::Clock::now());
        if (left.count() <= 0) return true;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
      }
      pollfd fd{wire::kSocketFd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) return true;
      if (!ReadOne()) return false;
    }
    return true;
  }

  std::optional<WorkerCommand> Next() {
    if (pending_.empty()) return std::nullopt;
    const WorkerCommand command = pending_.front();
    pending_.pop_front();
    return command;
  }

  bool lost() const noexcept { return lost_; }
  // The driver's event loop reads the events itself, woken through this pipe.
  void WakeThrough(int fd) noexcept { wake_ = fd; }

 private:
  static wire::EventRecord Record(const WorkerEvent& event) {
    wire::EventRecord record;
    record.kind = event.kind;
    record.exposure = event.exposure;
    record.secondsLeft = event.secondsLeft;
    record.percent = event.percent;
    record.code = event.code;
    record.axis = event.axis;
    record.pulseMs = event.pulseMs;
    record.width = event.width;
    record.height = event.height;
    CopyBounded(record.reason, sizeof record.reason, event.reason);
    return record;
  }

  void Send(const wire::EventRecord& record) {
    if (!SendRecord(record)) {
      lost_ = true;
      return;
    }
    if (wake_ >= 0) {
      // Non-blocking: a full pipe already has the event loop's attention.
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake_, &byte, 1);
    }
  }

  // One record from the driver: a command is queued, an acknowledgement frees the frame area.
  bool ReadOne() {
    alignas(8) unsigned char buffer[wire::kMaxRecord];
    const ssize_t n = ::recv(wire::kSocketFd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      lost_ = true;
      return false;
    }
    wire::Tag tag;
    if (static_cast<size_t>(n) < sizeof tag) return true;
    std::memcpy(&tag, buffer, sizeof tag);
    if (tag == wire::Tag::Command && static_cast<size_t>(n) == sizeof(wire::CommandRecord)) {
      wire::CommandRecord record;
      std::memcpy(&record, buffer, sizeof record);
      pending_.push_back(record.command);
    }
    return true;
  }

  // The driver copies each frame out as soon as it hears of it, long before
  // the next is read out; should it not have yet, the next one waits.
  bool WaitFrameArea() {
    while (control_->frameHeld.load(std::memory_order_acquire) != 0) {
      std::this_thread::sleep_for(kFrameWaitStep);
    }
    return true;
  }

  bool MapFrame(size_t bytes) {
    if (bytes <= mapped_) return true;
    if (frame_ != nullptr) ::munmap(frame_, mapped_);
    frame_ = nullptr;
    mapped_ = 0;
    // The driver sealed the file against shrinking: grow it only.
    struct stat info {};
    if (::fstat(wire::kMemoryFd, &info) != 0) return false;
    const off_t needed = static_cast<off_t>(wire::kFrameOffset + bytes);
    if (info.st_size < needed && ::ftruncate(wire::kMemoryFd, needed) != 0) return false;
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, wire::kMemoryFd, wire::kFrameOffset);
    if (at == MAP_FAILED) return false;
    frame_ = at;
    mapped_ = bytes;
    return true;
  }

  wire::Control* control_;
  std::deque<WorkerCommand> pending_;
  void* frame_ = nullptr;
  size_t mapped_ = 0;
  bool lost_ = false;
  int wake_ = -1;
};

int Serve() {
  void* page = ::mmap(nullptr, wire::kFrameOffset, PROT_READ | PROT_WRITE, MAP_SHARED, wire::kMemoryFd, 0);
  if (page == MAP_FAILED) return 1;
  auto* control = static_cast<wire::Control*>(page);
  Host host(control);

  alignas(8) unsigned char buffer[wire::kMaxRecord];
  const ssize_t n = ::recv(wire::kSocketFd, buffer, sizeof buffer, 0);
  if (n != static_cast<ssize_t>(sizeof(wire::Start))) return 1;
  auto start = std::make_unique<wire::Start>();
  std::memcpy(start.get(), buffer, sizeof *start);
  start->path[sizeof start->path - 1] = '\0';
  if (start->wake != 0) {
    host.WakeThrough(wire::kWakeFd);
  } else {
    ::close(wire::kWakeFd);  // whatever the driver's process left there is not ours to write
  }

  host.Enter(ModuleCall::Load);
  auto module = std::make_unique<ccdhost::LoadedModule>(start->path);
  host.Leave();
  if (!module->ok()) {
    wire::Failed failed;
    CopyBounded(failed.reason, sizeof failed.reason, module->error());
    SendRecord(failed);
    return 0;
  }
  // Unloading is a module call too: its destructors run.
  struct Unload {
    Host& host;
    std::unique_ptr<ccdhost::LoadedModule>& module;
    ~Unload() {
      host.Enter(ModuleCall::Unload);
      module.reset();
      host.Leave();
    }
  } unload{host, module};

  if (start->tag == wire::Tag::Describe) {
    host.Enter(ModuleCall::NewPlugIn);
    ccdhost::PlugInPtr camera = module->NewCamera();
    host.Leave();
    if (!camera) {
      wire::Failed failed;
      CopyBounded(failed.reason, sizeof failed.reason, "NewPlugIn of '" + module->path() + "' returned null");
      SendRecord(failed);
      return 0;
    }
    auto described = std::make_unique<wire::Described>();
    std::memset(&described->record, 0, sizeof described->record);
    int16_t flagA = 0, flagB = 0, flagC = 0;
    host.Enter(ModuleCall::GetDescription);
    camera->GetDescription(&described->record, &flagA, &flagB, &flagC);
    host.Leave();
    host.Enter(ModuleCall::DeletePlugIn);
    camera.reset();
    host.Leave();
    SendRecord(*described);
    return 0;
  }

  CameraSession session(host);
  wire::Opened opened;
  std::optional<RunOptionValues> run;
  if (start->hasRun != 0) run = start->run;
  const std::string error = session.Open(*module, start->connect, run, opened.sensor);
  if (!error.empty()) {
    wire::Failed failed;
    CopyBounded(failed.reason, sizeof failed.reason, error);
    SendRecord(failed);
    return 0;
  }
  SendRecord(opened);
  for (;;) {
    std::optional<CameraSession::Clock::time_point> until;
    if (session.polling()) until = session.nextPoll();
    if (!host.Receive(until) || host.lost()) {
      // The driver is gone: close the camera as it would have.
      session.Handle(WorkerCommand{});
      return 0;
    }
    if (std::optional<WorkerCommand> command = host.Next()) {
      if (!session.Handle(*command)) return 0;
      continue;
    }
    if (session.polling() && CameraSession::Clock::now() >= session.nextPoll()) session.Poll();
  }
}

}  // namespace
}  // namespace ccdengine

#if defined(__SANITIZE_ADDRESS__)
// A module's crash is a signal the driver names, not a sanitizer report and an
// exit status; what the module leaks is not this process's to report.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
// Its pause at exit, meant for threads still running, would hold every disconnect.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

int main() {
  // Gone with the driver, even when a module call never returns: its end of
  // the socket closes with it. (PR_SET_PDEATHSIG would follow the thread that
  // started this process, which a server may end while the connection lives.)
  std::thread([] {
    pollfd fd{ccdengine::wire::kSocketFd, 0, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
  // The driver's stdout may be its protocol channel: what a module prints goes to stderr.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::closefrom(ccdengine::wire::kWakeFd + 1);
  const int status = ccdengine::Serve();
  // Done with the module: no exit handlers (a sanitizer's pause among them) to keep the driver waiting.
  std::fflush(nullptr);
  ::_exit(status);
}
