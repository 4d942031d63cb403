// The driver's side of the module host process: commands out, events in, and
// a watcher thread that ends the process when a module call hangs. The events,
// frames copied out of shared memory with them, are read by the watcher, or,
// on POSIX when the host wakes the event loop itself (WakeThrough), by
// TakeEvents on the event loop's thread. The same on every platform otherwise;
// ModuleProcess is the platform's part.
#include "engine/module_worker.h"

#include <cstring>
#include <string>

#include "engine/camera_session.h"
#include "engine/host_wire.h"
#include "engine/module_process.h"

namespace ccdengine {
namespace {

// More than any sensor of this interface; a count above it is not a frame.
constexpr uint64_t kMaxFramePixels = uint64_t{1} << 28;
// A module that does not close within this after Stop is ended.
// The watcher looks at a Disconnect this often, past the stop limit at worst.
constexpr int kWatchMs = 500;
constexpr int kStopLimitMs = static_cast<int>(ccdhost::HungAfterS(ccdhost::CallLimit::kCall) * 1000);

std::string Bounded(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

bool FillStart(wire::Start& start, const std::string& path, std::string& error) {
  if (path.size() >= sizeof start.path) {
    error = "module path too long (" + std::to_string(path.size()) + " bytes)";
    return false;
  }
  std::memcpy(start.path, path.data(), path.size());
  return true;
}

// Waits for the host's answer to a Start, through its load and first calls.
ModuleProcess::Got AwaitAnswer(ModuleProcess& process, void* buffer, size_t& bytes) {
  for (;;) {
    const ModuleProcess::Got got = process.Receive(buffer, bytes, -1);
    if (got != ModuleProcess::Got::Timeout) return got;
  }
}

// What a host that answered nothing useful left behind.
std::string EndedBeforeAnswer(ModuleProcess& process) {
  if (process.running()) process.Kill("");
  return process.ending().empty() ? std::string("the module host ended without an answer") : process.ending();
}

template <typename Record>
bool Read(const void* buffer, size_t bytes, Record& record) {
  if (bytes != sizeof record) return false;
  std::memcpy(&record, buffer, sizeof record);
  return true;
}

wire::Tag TagOf(const void* buffer, size_t bytes) {
  wire::Tag tag{};
  if (bytes >= sizeof tag) std::memcpy(&tag, buffer, sizeof tag);
  return tag;
}

}  // namespace

bool DescribeModule(const std::string& path, ccdhost::DescriptionInfo& description, std::string& error) {
  error.clear();
  wire::Start start;
  start.tag = wire::Tag::Describe;
  if (!FillStart(start, path, error)) return false;
  ModuleProcess process;
  if (!process.Spawn(start, error)) return false;
  alignas(8) unsigned char buffer[wire::kMaxRecord];
  size_t bytes = 0;
  if (AwaitAnswer(process, buffer, bytes) != ModuleProcess::Got::Record) {
    error = EndedBeforeAnswer(process);
    return false;
  }
  const wire::Tag tag = TagOf(buffer, bytes);
  auto described = std::make_unique<wire::Described>();
  wire::Failed failed;
  if (tag == wire::Tag::Described && Read(buffer, bytes, *described)) {
    description = ccdhost::ToDescriptionInfo(described->record);
  } else if (tag == wire::Tag::Failed && Read(buffer, bytes, failed)) {
    error = Bounded(failed.reason, sizeof failed.reason);
  } else {
    error = "the module host gave an answer it should not have";
  }
  // Unloading runs the module's destructors: a crash there is the module's too.
  process.Reap(kStopLimitMs);
  if (error.empty() && !process.ending().empty()) error = process.ending();
  return error.empty();
}

ModuleWorker::ModuleWorker(std::function<void()> notify) : notify_(std::move(notify)) {}

ModuleWorker::~ModuleWorker() { Disconnect(); }

bool ModuleWorker::Connect(const std::string& path, const ConnectOptionValues& connect,
                           const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error) {
  if (alive_) return true;
  Disconnect();  // a process lost meanwhile is reaped first
  {
    std::lock_guard lock(mutex_);
    events_.clear();
    exposing_ = false;
    lost_.clear();
  }
  wire::Start start;
  start.tag = wire::Tag::Connect;
  start.connect = connect;
  if (run) {
    start.hasRun = 1;
    start.run = *run;
  }
  if (!FillStart(start, path, error)) return false;
  auto process = std::make_unique<ModuleProcess>();
  if (!process->Spawn(start, error, wakeFd_)) return false;
  alignas(8) unsigned char buffer[wire::kMaxRecord];
  size_t bytes = 0;
  if (AwaitAnswer(*process, buffer, bytes) != ModuleProcess::Got::Record) {
    error = EndedBeforeAnswer(*process);
    return false;
  }
  const wire::Tag tag = TagOf(buffer, bytes);
  wire::Opened opened;
  wire::Failed failed;
  if (tag == wire::Tag::Opened && Read(buffer, bytes, opened)) {
    sensor = opened.sensor;
  } else {
    error = tag == wire::Tag::Failed && Read(buffer, bytes, failed) ? Bounded(failed.reason, sizeof failed.reason)
                                                                     : "the module host gave an answer it should not have";
    process->Reap(kStopLimitMs);
    return false;
  }
  process_ = std::move(process);
  connectedWake_ = wakeFd_;
  stopping_ = false;
  alive_ = true;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void ModuleWorker::Disconnect() {
  if (!process_) return;
  if (alive_) {
    stopping_ = true;
    Send(WorkerCommand{});
    // Records left unread from here: a host waiting to write its next frame must still get to the Stop.
    if (connectedWake_ >= 0) process_->ReleaseFrame();
  }
  if (watcher_.joinable()) watcher_.join();
  process_.reset();
  connectedWake_ = -1;
  alive_ = false;
  stopping_ = false;
  std::lock_guard lock(mutex_);
  exposing_ = false;
  lost_.clear();
}

void ModuleWorker::Send(const WorkerCommand& command) {
  // A lost process takes no commands; its loss is already on its way as an event.
  if (!alive_ || !process_) return;
  wire::CommandRecord record;
  record.command = command;
  process_->Send(record);
}

void ModuleWorker::Watch() {
  alignas(8) unsigned char buffer[wire::kMaxRecord];
  std::optional<std::chrono::steady_clock::time_point> stopBy;
  // Woken through the pipe, the event loop reads the records; this thread only watches.
  const bool direct = connectedWake_ >= 0;
  for (;;) {
    if (stopping_ && !stopBy) stopBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
    size_t bytes = 0;
#if defined(_WIN32)
    const ModuleProcess::Got got = process_->Receive(buffer, bytes, kWatchMs);
#else
    const ModuleProcess::Got got =
        direct ? process_->WaitEnd(kWatchMs) : process_->Receive(buffer, bytes, kWatchMs);
#endif
    if (got == ModuleProcess::Got::Record) {
      WorkerEvent event;
      if (Receive(buffer, bytes, event)) Post(std::move(event));
      continue;
    }
    if (got == ModuleProcess::Got::Timeout) {
      if (stopBy && std::chrono::steady_clock::now() >= *stopBy) {
        process_->Kill("the module did not close within " + std::to_string(kStopLimitMs) + " ms");
      }
      continue;
    }
    // Ended. After Stop that is the plan; a crash while closing has nobody to tell.
    if (!stopping_) {
      const std::string reason =
          process_->ending().empty() ? std::string("the module's process ended") : process_->ending();
      alive_ = false;
      if (direct) {
        // Reported by Drain, after the records the process sent before it ended.
        {
          std::lock_guard lock(mutex_);
          lost_ = reason;
        }
        if (notify_) notify_();
      } else {
        for (WorkerEvent& event : Lose(reason)) Post(std::move(event));
      }
    }
    alive_ = false;
    return;
  }
}

void ModuleWorker::Drain() {
  if (connectedWake_ < 0 || !process_) return;
  std::vector<WorkerEvent> drained;
#if !defined(_WIN32)
  alignas(8) unsigned char buffer[wire::kMaxRecord];
  size_t bytes = 0;
  while (process_->TryReceive(buffer, bytes)) {
    WorkerEvent event;
    if (Receive(buffer, bytes, event)) drained.push_back(std::move(event));
  }
#endif
  std::string lost;
  {
    std::lock_guard lock(mutex_);
    lost.swap(lost_);
  }
  if (!lost.empty()) {
    for (WorkerEvent& event : Lose(lost)) drained.push_back(std::move(event));
  }
  std::lock_guard lock(mutex_);
  for (WorkerEvent& event : drained) events_.push_back(std::move(event));
}

bool ModuleWorker::Receive(const void* record, size_t bytes, WorkerEvent& event) {
  wire::EventRecord in;
  if (TagOf(record, bytes) != wire::Tag::Event || !Read(record, bytes, in)) return false;
  if (in.kind == WorkerEvent::Kind::ModuleLost || static_cast<uint32_t>(in.kind) > static_cast<uint32_t>(WorkerEvent::Kind::ModuleLost)) {
    return false;  // only this side says that
  }
  event.kind = in.kind;
  event.exposure = in.exposure;
  event.secondsLeft = in.secondsLeft;
  event.percent = in.percent;
  event.code = in.code;
  event.axis = in.axis == GuideAxis::WestEast ? GuideAxis::WestEast : GuideAxis::NorthSouth;
  event.pulseMs = in.pulseMs;
  event.width = in.width;
  event.height = in.height;
  event.reason = Bounded(in.reason, sizeof in.reason);
  const bool ends = event.kind == WorkerEvent::Kind::FrameReady || event.kind == WorkerEvent::Kind::ExposureRefused ||
                    event.kind == WorkerEvent::Kind::ReadoutFailed;
  if (event.kind == WorkerEvent::Kind::FrameReady && in.pixelCount > 0) {
    const uint64_t expected = uint64_t(uint32_t(std::max(in.width, 0))) * uint64_t(uint32_t(std::max(in.height, 0)));
    // Bounded first, the count fits a size_t of 32 bits too.
    const uint16_t* pixels = in.pixelCount == expected && in.pixelCount <= kMaxFramePixels
                                 ? process_->Frame(static_cast<size_t>(in.pixelCount) * sizeof(uint16_t))
                                 : nullptr;
    {
      std::lock_guard lock(mutex_);
      event.pixels.swap(spare_);
    }
    if (pixels != nullptr) {
      event.pixels.assign(pixels, pixels + in.pixelCount);
    } else {
      event.pixels.clear();
    }
    process_->ReleaseFrame();
  }
  if (ends) {
    std::lock_guard lock(mutex_);
    if (exposing_ && exposureId_ == event.exposure) exposing_ = false;
  }
  return true;
}

std::vector<WorkerEvent> ModuleWorker::Lose(const std::string& reason) {
  bool held = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    held = exposing_;
    id = exposureId_;
    exposing_ = false;
  }
  alive_ = false;
  std::vector<WorkerEvent> events;
  if (held) {
    WorkerEvent failed;
    failed.kind = WorkerEvent::Kind::ReadoutFailed;
    failed.exposure = id;
    failed.reason = reason;
    events.push_back(std::move(failed));
  }
  WorkerEvent lost;
  lost.kind = WorkerEvent::Kind::ModuleLost;
  lost.exposure = id;
  lost.reason = reason;
  events.push_back(std::move(lost));
  return events;
}

}  // namespace ccdengine
