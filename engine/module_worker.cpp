// The worker thread: every call to the module while connected happens here.
#include "engine/module_worker.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <string>

namespace ccdengine {
namespace {

using std::chrono::milliseconds;

// One ReadImage per poll while the module reports reading: its own schedule.
constexpr milliseconds kReadoutPoll{100};
// After the exposure should have ended, until the module says it has.
constexpr milliseconds kLatePoll{5};
// Time left is shown in whole seconds, so a long exposure sends one number a second.
constexpr milliseconds kLeftStep{1000};
constexpr milliseconds kMsPerHundredth{10};

WorkerEvent Event(WorkerEvent::Kind kind) {
  WorkerEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

ModuleWorker::~ModuleWorker() { Disconnect(); }

bool ModuleWorker::Connect(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
                           const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error) {
  if (thread_.joinable()) return true;
  {
    std::lock_guard lock(mutex_);
    commands_.clear();
    events_.clear();
  }
  std::promise<std::string> opened;
  std::future<std::string> result = opened.get_future();
  thread_ = std::thread([this, &module, connect, run, &sensor, &opened] {
    camera_ = module.NewCamera();
    if (!camera_) {
      opened.set_value("NewPlugIn of '" + module.path() + "' returned null");
      return;
    }
    const int32_t code = camera_->Open(0, &connect);
    if (code != ResultOk) {
      camera_.reset();
      opened.set_value("Open failed: " + ccdhost::ResultName(code));
      return;
    }
    if (run) {
      const int32_t runCode = camera_->SetRunOptions(&*run);
      if (runCode != ResultOk) {
        camera_->Close();
        camera_.reset();
        opened.set_value("SetRunOptions failed: " + ccdhost::ResultName(runCode));
        return;
      }
    }
    camera_->GetSensorSize(&sensor.width, &sensor.height);
    camera_->GetPixelSize(&sensor.pixelWidth, &sensor.pixelHeight, 0);
    phase_ = Phase::Idle;
    opened.set_value("");
    Run();
  });
  error = result.get();
  if (!error.empty()) {
    thread_.join();
    return false;
  }
  return true;
}

void ModuleWorker::Disconnect() {
  if (!thread_.joinable()) return;
  Push({Command::Kind::Stop});
  thread_.join();
}

void ModuleWorker::StartExposure(const ExposureJob& job) {
  Command command{Command::Kind::Start};
  command.job = job;
  Push(command);
}

void ModuleWorker::AbortExposure() { Push({Command::Kind::Abort}); }

void ModuleWorker::GuideMove(GuideAxis axis, int32_t amountX, int32_t amountY, uint32_t pulseMs) {
  Command command{Command::Kind::Guide};
  command.axis = axis;
  command.amountX = amountX;
  command.amountY = amountY;
  command.pulseMs = pulseMs;
  Push(command);
}

void ModuleWorker::SetRunOptions(const RunOptionValues& values) {
  Command command{Command::Kind::RunOptions};
  command.run = values;
  Push(command);
}

void ModuleWorker::Recycle(std::vector<uint16_t>&& pixels) {
  std::lock_guard lock(mutex_);
  if (pixels.capacity() > spare_.capacity()) spare_ = std::move(pixels);
}

std::vector<WorkerEvent> ModuleWorker::TakeEvents() {
  std::lock_guard lock(mutex_);
  std::vector<WorkerEvent> taken;
  taken.swap(events_);
  return taken;
}

void ModuleWorker::Push(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  wake_.notify_one();
}

void ModuleWorker::Post(WorkerEvent event) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = events_.empty();
    events_.push_back(std::move(event));
  }
  // One byte per batch: the event loop drains the whole queue when it reads.
  if (first && notify_) notify_();
}

void ModuleWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (commands_.empty()) {
      if (phase_ == Phase::Idle) {
        wake_.wait(lock, [this] { return !commands_.empty(); });
      } else {
        wake_.wait_until(lock, nextPoll_, [this] { return !commands_.empty(); });
      }
    }
    if (!commands_.empty()) {
      const Command command = commands_.front();
      commands_.pop_front();
      lock.unlock();
      const bool more = Handle(command);
      lock.lock();
      if (!more) return;
      continue;
    }
    if (phase_ != Phase::Idle && Clock::now() >= nextPoll_) {
      lock.unlock();
      Poll();
      lock.lock();
    }
  }
}

bool ModuleWorker::Handle(const Command& command) {
  switch (command.kind) {
    case Command::Kind::Start: {
      // A host waits out the module's delay before every exposure.
      camera_->WaitDelay(0);
      const ExposureJob& j = command.job;
      const int32_t code = camera_->StartExposure(j.hundredths, j.x, j.y, j.width, j.height, 1, 1,
                                                  j.light ? 1 : 0, 0, 0);
      if (code != ResultOk) {
        phase_ = Phase::Idle;
        WorkerEvent refused = Event(WorkerEvent::Kind::ExposureRefused);
        refused.exposure = j.id;
        refused.code = code;
        Post(std::move(refused));
        break;
      }
      job_ = j;
      phase_ = Phase::Exposing;
      exposureEnd_ = Clock::now() + kMsPerHundredth * j.hundredths;
      // The base class shows the whole duration at the start.
      lastSecondsSent_ = (int64_t{j.hundredths} + 99) / 100;
      lastPercentSent_ = -1;
      readSteps_ = 0;
      nextPoll_ = Clock::now();
      break;
    }
    case Command::Kind::Abort:
      if (phase_ != Phase::Idle) camera_->AbortExposure();
      phase_ = Phase::Idle;
      break;
    case Command::Kind::Guide: {
      WorkerEvent moved = Event(WorkerEvent::Kind::GuideMoved);
      moved.code = camera_->GuideMove(command.amountX, command.amountY);
      moved.axis = command.axis;
      moved.pulseMs = command.pulseMs;
      Post(std::move(moved));
      break;
    }
    case Command::Kind::RunOptions: {
      const int32_t code = camera_->SetRunOptions(&command.run);
      if (code != ResultOk) {
        WorkerEvent failed = Event(WorkerEvent::Kind::RunOptionsFailed);
        failed.code = code;
        Post(std::move(failed));
      }
      break;
    }
    case Command::Kind::Stop:
      if (phase_ != Phase::Idle) camera_->AbortExposure();
      phase_ = Phase::Idle;
      camera_->Close();
      camera_.reset();
      return false;
  }
  return true;
}

void ModuleWorker::Poll() {
  if (phase_ == Phase::Exposing) {
    PollExposing();
  } else if (phase_ == Phase::Reading) {
    PollReading();
  }
}

void ModuleWorker::SendExposureLeft(double seconds) {
  // Only a new whole second; the end is shown by the frame's completion.
  const int64_t whole = static_cast<int64_t>(std::ceil(seconds));
  if (whole >= lastSecondsSent_ || whole <= 0) return;
  lastSecondsSent_ = whole;
  WorkerEvent left = Event(WorkerEvent::Kind::ExposureLeft);
  left.exposure = job_.id;
  left.secondsLeft = static_cast<double>(whole);
  Post(std::move(left));
}

void ModuleWorker::PollExposing() {
  int32_t status = 0;
  int16_t shutter = 0;
  camera_->GetStatus(&status, &shutter);
  const Clock::time_point now = Clock::now();
  if (status == StatusExposing) {
    const auto left = std::chrono::duration_cast<milliseconds>(exposureEnd_ - now);
    if (left.count() > 0) {
      SendExposureLeft(std::chrono::duration<double>(left).count());
      // Wake at the next whole second of time left, or at the end.
      const milliseconds toStep = left % kLeftStep;
      nextPoll_ = now + (toStep.count() > 0 ? toStep : kLeftStep);
    } else {
      nextPoll_ = now + kLatePoll;
    }
    return;
  }
  if (job_.readout == Readout::Immediate) {
    FinishReadout();
    return;
  }
  phase_ = Phase::Reading;
  // Exposing is over: the time left must not stay at the last whole second.
  if (lastSecondsSent_ != 0) {
    lastSecondsSent_ = 0;
    WorkerEvent left = Event(WorkerEvent::Kind::ExposureLeft);
    left.exposure = job_.id;
    Post(std::move(left));
  }
  PollReading();
}

void ModuleWorker::PollReading() {
  int32_t status = 0;
  int16_t shutter = 0;
  camera_->GetStatus(&status, &shutter);
  if (status != StatusReading) {
    FinishReadout();
    return;
  }
  int16_t done = 0;
  int32_t percent = 0;
  if (!ReadStep(done, percent)) return;
  if (done != 0) {
    DeliverFrame();
    return;
  }
  if (percent != lastPercentSent_) {
    lastPercentSent_ = percent;
    WorkerEvent progress = Event(WorkerEvent::Kind::ReadoutPercent);
    progress.exposure = job_.id;
    progress.percent = percent;
    Post(std::move(progress));
  }
  nextPoll_ = Clock::now() + kReadoutPoll;
}

bool ModuleWorker::ReadStep(int16_t& done, int32_t& percent) {
  // A module that never says done would otherwise hold the worker, and with
  // it abort and disconnect, for good.
  if (readSteps_ >= ccdhost::kMaxReadSteps) {
    FailReadout("ReadImage never reported the frame done (" + std::to_string(ccdhost::kMaxReadSteps) + " calls)");
    return false;
  }
  ++readSteps_;
  const int32_t code = camera_->ReadImage(&done, &percent);
  if (code != ResultOk) {
    FailReadout("ReadImage failed: " + ccdhost::ResultName(code));
    return false;
  }
  return true;
}

void ModuleWorker::FinishReadout() {
  int16_t done = 0;
  int32_t percent = 0;
  while (done == 0) {
    if (!ReadStep(done, percent)) return;
  }
  DeliverFrame();
}

void ModuleWorker::FailReadout(const std::string& reason) {
  // Left reading, the module might refuse the next exposure.
  camera_->AbortExposure();
  phase_ = Phase::Idle;
  WorkerEvent failed = Event(WorkerEvent::Kind::ReadoutFailed);
  failed.exposure = job_.id;
  failed.reason = reason;
  Post(std::move(failed));
}

void ModuleWorker::DeliverFrame() {
  phase_ = Phase::Idle;
  WorkerEvent frame = Event(WorkerEvent::Kind::FrameReady);
  frame.exposure = job_.id;
  frame.width = job_.width;
  frame.height = job_.height;
  const uint16_t* buffer = camera_->GetImageBuffer();
  const size_t count = static_cast<size_t>(job_.width) * static_cast<size_t>(job_.height);
  {
    // A recycled buffer: no allocation or page faults per frame.
    std::lock_guard lock(mutex_);
    frame.pixels.swap(spare_);
  }
  if (buffer != nullptr) {
    frame.pixels.assign(buffer, buffer + count);
  } else {
    frame.pixels.clear();
  }
  Post(std::move(frame));
}

}  // namespace ccdengine
