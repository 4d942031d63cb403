// What the drivers' worker does the same on every system: commands, the event
// queue and the recycled frame buffers.
#include "engine/module_worker.h"

#include "engine/camera_session.h"

namespace ccdengine {

bool ModuleWorker::Connect(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
                           const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error) {
  return Connect(module.path(), connect, run, sensor, error);
}

// The exposing flag and job id are set before the command is sent, so anything that reacts to the
// command already finds this job current.
void ModuleWorker::StartExposure(const ExposureJob& job) {
  {
    std::lock_guard lock(mutex_);
    exposing_ = true;
    exposureId_ = job.id;
  }
  WorkerCommand command;
  command.kind = WorkerCommand::Kind::Start;
  command.job = job;
  Send(command);
}

// Clears the flag ahead of the command but leaves exposureId_ at the aborted job's id.
void ModuleWorker::AbortExposure() {
  {
    std::lock_guard lock(mutex_);
    exposing_ = false;
  }
  WorkerCommand command;
  command.kind = WorkerCommand::Kind::Abort;
  Send(command);
}

void ModuleWorker::GuideMove(GuideAxis axis, int32_t amountX, int32_t amountY, uint32_t pulseMs) {
  WorkerCommand command;
  command.kind = WorkerCommand::Kind::Guide;
  command.axis = axis;
  command.amountX = amountX;
  command.amountY = amountY;
  command.pulseMs = pulseMs;
  Send(command);
}

void ModuleWorker::SetRunOptions(const RunOptionValues& values) {
  WorkerCommand command;
  command.kind = WorkerCommand::Kind::RunOptions;
  command.run = values;
  Send(command);
}

void ModuleWorker::Recycle(std::vector<uint16_t>&& pixels) {
  std::lock_guard lock(mutex_);
  // One spare is kept, the roomiest by capacity rather than size, so a cleared vector still
  // counts. A buffer that is no larger is not moved from and stays with the caller.
  if (pixels.capacity() > spare_.capacity()) spare_ = std::move(pixels);
}

std::vector<WorkerEvent> ModuleWorker::TakeEvents() {
  // Must come before the lock: Post takes the same mutex, so posting from inside Drain would
  // otherwise deadlock.
  Drain();
  std::lock_guard lock(mutex_);
  std::vector<WorkerEvent> taken;
  // Leaves the queue empty, which makes the next Post notify again.
  taken.swap(events_);
  return taken;
}

void ModuleWorker::Post(WorkerEvent event) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Read before the push: three posts between two takes see true, false, false and notify once.
    first = events_.empty();
    events_.push_back(std::move(event));
  }
  // One wake-up per batch: the event loop drains the whole queue when it reads.
  if (first && notify_) notify_();
}

}  // namespace ccdengine
