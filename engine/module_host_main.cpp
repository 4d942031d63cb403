// ccdsim-module-host: the process a driver runs a camera module in, so that a
// module that crashes or hangs costs this process only. The driver starts it
// with the record channel and the shared memory set up (host_channel.h), and
// reads every module call it makes from the shared control page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/camera_session.h"
#include "engine/host_channel.h"
#include "engine/host_wire.h"
#include "loader/description_info.h"
#include "loader/module_loader.h"

namespace ccdengine {
namespace {

constexpr auto kFrameWaitStep = std::chrono::milliseconds(1);

HostChannel channel;

template <typename Record>
bool SendRecord(const Record& record) {
  return channel.Send(&record, sizeof record);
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
    control_->callStartedNs.store(wire::NowNs(), std::memory_order_relaxed);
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
    void* area = pixels != nullptr && count > 0 && free ? channel.FrameArea(count * sizeof(uint16_t)) : nullptr;
    if (area != nullptr) {
      std::memcpy(area, pixels, count * sizeof(uint16_t));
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
      alignas(8) unsigned char buffer[wire::kMaxRecord];
      size_t bytes = 0;
      const HostChannel::Got got = channel.Receive(buffer, bytes, timeout);
      if (got == HostChannel::Got::Timeout) return true;
      if (got == HostChannel::Got::Gone) {
        lost_ = true;
        return false;
      }
      Queue(buffer, bytes);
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
    channel.Wake();
  }

  // One record from the driver: a command is queued; anything else is not the driver's to send.
  void Queue(const unsigned char* buffer, size_t bytes) {
    wire::Tag tag;
    if (bytes < sizeof tag) return;
    std::memcpy(&tag, buffer, sizeof tag);
    if (tag == wire::Tag::Command && bytes == sizeof(wire::CommandRecord)) {
      wire::CommandRecord record;
      std::memcpy(&record, buffer, sizeof record);
      pending_.push_back(record.command);
    }
  }

  // The driver copies each frame out as soon as it hears of it, long before
  // the next is read out; should it not have yet, the next one waits.
  bool WaitFrameArea() {
    while (control_->frameHeld.load(std::memory_order_acquire) != 0) {
      std::this_thread::sleep_for(kFrameWaitStep);
    }
    return true;
  }

  wire::Control* control_;
  std::deque<WorkerCommand> pending_;
  bool lost_ = false;
};

int Serve() {
  Host host(channel.control());

  alignas(8) unsigned char buffer[wire::kMaxRecord];
  size_t n = 0;
  if (channel.Receive(buffer, n, -1) != HostChannel::Got::Record || n != sizeof(wire::Start)) return 1;
  auto start = std::make_unique<wire::Start>();
  std::memcpy(start.get(), buffer, sizeof *start);
  start->path[sizeof start->path - 1] = '\0';
  channel.WakeThrough(start->wake != 0);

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

int main(int argc, char** argv) {
  const int status = ccdengine::channel.Open(argc, argv) ? ccdengine::Serve() : 1;
  // Done with the module: no exit handlers (a sanitizer's pause among them) to keep the driver waiting.
  std::fflush(nullptr);
  std::_Exit(status);
}
