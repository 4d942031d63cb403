// Every call to the module while connected, in the order a host makes them.
#include "engine/camera_session.h"

#include <cmath>
#include <cstdio>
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
// Cast to the clock's own ticks so that it compares directly with a difference of two time points.
constexpr auto kExposureTolerance =
    std::chrono::duration_cast<CameraSession::Clock::duration>(std::chrono::duration<double>(ccdhost::kExposureToleranceS));

WorkerEvent Event(WorkerEvent::Kind kind) {
  WorkerEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new ModuleCall lacks a name; the return
// after it catches values outside the enum.
const char* CallName(ModuleCall call) noexcept {
  switch (call) {
    case ModuleCall::None: return "no call";
    case ModuleCall::Load: return "loading the module";
    case ModuleCall::NewPlugIn: return "NewPlugIn";
    case ModuleCall::GetDescription: return "GetDescription";
    case ModuleCall::Open: return "Open";
    case ModuleCall::SetRunOptions: return "SetRunOptions";
    case ModuleCall::GetSensorSize: return "GetSensorSize";
    case ModuleCall::GetPixelSize: return "GetPixelSize";
    case ModuleCall::WaitDelay: return "WaitDelay";
    case ModuleCall::StartExposure: return "StartExposure";
    case ModuleCall::GetStatus: return "GetStatus";
    case ModuleCall::ReadImage: return "ReadImage";
    case ModuleCall::GetImageBuffer: return "GetImageBuffer";
    case ModuleCall::AbortExposure: return "AbortExposure";
    case ModuleCall::GuideMove: return "GuideMove";
    case ModuleCall::Close: return "Close";
    case ModuleCall::DeletePlugIn: return "DeletePlugIn";
    case ModuleCall::Unload: return "unloading the module";
  }
  return "an unknown call";
}

// WaitDelay may block on purpose and GetStatus is the polled call, so both have limits of their
// own; everything else, loading included, shares kCall.
ccdhost::CallLimit CallLimitOf(ModuleCall call) noexcept {
  switch (call) {
    case ModuleCall::GetStatus: return ccdhost::CallLimit::kStatus;
    case ModuleCall::WaitDelay: return ccdhost::CallLimit::kDelay;
    default: return ccdhost::CallLimit::kCall;
  }
}

// An empty string means connected and idle; any other result is the message to show, and by then
// camera_ has been released again.
std::string CameraSession::Open(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
                                const std::optional<RunOptionValues>& run, SensorInfo& sensor) {
  camera_ = Call(ModuleCall::NewPlugIn, [&] { return module.NewCamera(); });
  if (!camera_) return "NewPlugIn of '" + module.path() + "' returned null";
  const int32_t code = Call(ModuleCall::Open, [&] { return camera_->Open(0, &connect); });
  if (code != ResultOk) {
    // Close is skipped because Open did not succeed, but the object must still go, and its
    // deletion is wrapped as a module call too.
    Call(ModuleCall::DeletePlugIn, [&] { camera_.reset(); });
    return "Open failed: " + ccdhost::ResultName(code);
  }
  if (run) {
    const int32_t runCode = Call(ModuleCall::SetRunOptions, [&] { return camera_->SetRunOptions(&*run); });
    if (runCode != ResultOk) {
      // From here on the module is open, so backing out takes the full Close and delete, not the
      // reset alone.
      Close();
      return "SetRunOptions failed: " + ccdhost::ResultName(runCode);
    }
  }
  Call(ModuleCall::GetSensorSize, [&] { camera_->GetSensorSize(&sensor.width, &sensor.height); });
  Call(ModuleCall::GetPixelSize, [&] { camera_->GetPixelSize(&sensor.pixelWidth, &sensor.pixelHeight, 0); });
  phase_ = Phase::Idle;
  return {};
}

// Needs a live camera_, and leaves none behind. The object is closed before it is deleted.
void CameraSession::Close() {
  Call(ModuleCall::Close, [&] { camera_->Close(); });
  Call(ModuleCall::DeletePlugIn, [&] { camera_.reset(); });
}

// Returns false only for Stop, after which camera_ is gone and no further command or poll may
// reach this session.
bool CameraSession::Handle(const WorkerCommand& command) {
  switch (command.kind) {
    case WorkerCommand::Kind::Start: {
      // A host waits out the module's delay before every exposure.
      Call(ModuleCall::WaitDelay, [&] { return camera_->WaitDelay(0); });
      const ExposureJob& j = command.job;
      const int32_t code = Call(ModuleCall::StartExposure, [&] {
        return camera_->StartExposure(j.hundredths, j.x, j.y, j.width, j.height, 1, 1, j.light ? 1 : 0, 0, 0);
      });
      if (code != ResultOk) {
        // A refusal also ends the polling of any exposure that was running before; job_ still
        // holds that earlier one, so the event takes its id from j.
        phase_ = Phase::Idle;
        WorkerEvent refused = Event(WorkerEvent::Kind::ExposureRefused);
        refused.exposure = j.id;
        refused.code = code;
        output_.Post(std::move(refused));
        break;
      }
      job_ = j;
      phase_ = Phase::Exposing;
      // The host's own estimate of the end, counted from when StartExposure returned: 250
      // hundredths give 2500 ms from now. PollExposing uses it for the time left and for giving up
      // on a stuck module.
      exposureEnd_ = Clock::now() + kMsPerHundredth * j.hundredths;
      // The base class shows the whole duration at the start.
      lastSecondsSent_ = (int64_t{j.hundredths} + 99) / 100;
      // No ordinary percentage equals -1, so a first report of 0 is still sent.
      lastPercentSent_ = -1;
      // The count runs over one whole exposure, so it must restart here or a later frame would
      // inherit the steps of earlier ones.
      readSteps_ = 0;
      nextPoll_ = Clock::now();
      break;
    }
    case WorkerCommand::Kind::Abort:
      if (phase_ != Phase::Idle) Call(ModuleCall::AbortExposure, [&] { camera_->AbortExposure(); });
      phase_ = Phase::Idle;
      break;
    case WorkerCommand::Kind::Guide: {
      WorkerEvent moved = Event(WorkerEvent::Kind::GuideMoved);
      // The code is posted whether the move worked or not, unlike RunOptions below, which reports
      // failures only.
      moved.code = Call(ModuleCall::GuideMove, [&] { return camera_->GuideMove(command.amountX, command.amountY); });
      moved.axis = command.axis;
      moved.pulseMs = command.pulseMs;
      output_.Post(std::move(moved));
      break;
    }
    case WorkerCommand::Kind::RunOptions: {
      const int32_t code = Call(ModuleCall::SetRunOptions, [&] { return camera_->SetRunOptions(&command.run); });
      if (code != ResultOk) {
        WorkerEvent failed = Event(WorkerEvent::Kind::RunOptionsFailed);
        failed.code = code;
        output_.Post(std::move(failed));
      }
      break;
    }
    case WorkerCommand::Kind::Stop:
      // A running exposure is aborted before the module is closed; when idle, the abort is
      // skipped.
      if (phase_ != Phase::Idle) Call(ModuleCall::AbortExposure, [&] { camera_->AbortExposure(); });
      phase_ = Phase::Idle;
      Close();
      return false;
  }
  return true;
}

// Does nothing when idle. nextPoll_ is not checked here, so a call made early queries the module
// early.
void CameraSession::Poll() {
  if (phase_ == Phase::Exposing) {
    PollExposing();
  } else if (phase_ == Phase::Reading) {
    PollReading();
  }
}

void CameraSession::SendExposureLeft(double seconds) {
  // Only a new whole second; the end is shown by the frame's completion.
  const int64_t whole = static_cast<int64_t>(std::ceil(seconds));
  // Time left is rounded up and must fall below the last number sent. For 2.5 s, Start records 3;
  // 2.4 s left still rounds to 3 and is dropped, and 2.0 s sends 2.
  if (whole >= lastSecondsSent_ || whole <= 0) return;
  lastSecondsSent_ = whole;
  WorkerEvent left = Event(WorkerEvent::Kind::ExposureLeft);
  left.exposure = job_.id;
  left.secondsLeft = static_cast<double>(whole);
  output_.Post(std::move(left));
}

void CameraSession::PollExposing() {
  int32_t status = 0;
  int16_t shutter = 0;
  Call(ModuleCall::GetStatus, [&] { camera_->GetStatus(&status, &shutter); });
  const Clock::time_point now = Clock::now();
  if (status == StatusExposing) {
    const auto left = std::chrono::duration_cast<milliseconds>(exposureEnd_ - now);
    if (left.count() > 0) {
      SendExposureLeft(std::chrono::duration<double>(left).count());
      // Wake at the next whole second of time left, or at the end.
      const milliseconds toStep = left % kLeftStep;
      // With 2300 ms left the next poll is 300 ms away, at the 2 s mark. With exactly 2000 ms left
      // the remainder is 0, and a full step avoids polling again at once.
      nextPoll_ = now + (toStep.count() > 0 ? toStep : kLeftStep);
    } else if (now - exposureEnd_ > kExposureTolerance) {
      // Otherwise the driver would wait on this exposure for good.
      char reason[160];
      std::snprintf(reason, sizeof reason, "the module was still exposing %.1f s after the exposure's %.2f s",
                    ccdhost::kExposureToleranceS, job_.hundredths / 100.0);
      // This puts the phase back to idle, so no next poll is set on this branch.
      FailReadout(reason);
    } else {
      nextPoll_ = now + kLatePoll;
    }
    return;
  }
  // Any status other than exposing ends the exposure here, idle included. An immediate readout
  // never enters Phase::Reading and so sends no percentages.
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
    output_.Post(std::move(left));
  }
  // The first step is taken at once rather than one poll later; PollReading asks for the status
  // again and sets nextPoll_.
  PollReading();
}

void CameraSession::PollReading() {
  int32_t status = 0;
  int16_t shutter = 0;
  Call(ModuleCall::GetStatus, [&] { camera_->GetStatus(&status, &shutter); });
  // The module's readout time is over, perhaps because polls came late, so the remaining steps are
  // fetched without pacing.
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
  // Equal percentages in a row are sent once.
  if (percent != lastPercentSent_) {
    lastPercentSent_ = percent;
    WorkerEvent progress = Event(WorkerEvent::Kind::ReadoutPercent);
    progress.exposure = job_.id;
    progress.percent = percent;
    output_.Post(std::move(progress));
  }
  nextPoll_ = Clock::now() + kReadoutPoll;
}

// False means FailReadout has already aborted, gone idle and posted the event, so callers must
// just return. Both the paced and the unpaced readout go through here and share one count.
bool CameraSession::ReadStep(int16_t& done, int32_t& percent) {
  // A module that never says done would otherwise hold the worker, and with
  // it abort and disconnect, for good.
  if (readSteps_ >= ccdhost::kMaxReadSteps) {
    FailReadout("ReadImage never reported the frame done (" + std::to_string(ccdhost::kMaxReadSteps) + " calls)");
    return false;
  }
  // Counted before the call, so a step that fails counts as well.
  ++readSteps_;
  const int32_t code = Call(ModuleCall::ReadImage, [&] { return camera_->ReadImage(&done, &percent); });
  if (code != ResultOk) {
    FailReadout("ReadImage failed: " + ccdhost::ResultName(code));
    return false;
  }
  return true;
}

// Reads the rest of the frame in one go. No command is handled until it returns; the step limit in
// ReadStep is what bounds the loop.
void CameraSession::FinishReadout() {
  int16_t done = 0;
  int32_t percent = 0;
  while (done == 0) {
    if (!ReadStep(done, percent)) return;
  }
  DeliverFrame();
}

void CameraSession::FailReadout(const std::string& reason) {
  // Left reading, the module might refuse the next exposure.
  Call(ModuleCall::AbortExposure, [&] { camera_->AbortExposure(); });
  // The phase is idle before the event is posted, so polling has stopped by the time the failure
  // is announced.
  phase_ = Phase::Idle;
  WorkerEvent failed = Event(WorkerEvent::Kind::ReadoutFailed);
  failed.exposure = job_.id;
  failed.reason = reason;
  output_.Post(std::move(failed));
}

void CameraSession::DeliverFrame() {
  phase_ = Phase::Idle;
  WorkerEvent frame = Event(WorkerEvent::Kind::FrameReady);
  frame.exposure = job_.id;
  frame.width = job_.width;
  frame.height = job_.height;
  const uint16_t* buffer = Call(ModuleCall::GetImageBuffer, [&] { return camera_->GetImageBuffer(); });
  // Exposures are started with binning 1 by 1, so the frame holds width times height pixels: 768
  // by 512 gives 393216. Each factor is widened before the product is formed.
  const size_t count = static_cast<size_t>(job_.width) * static_cast<size_t>(job_.height);
  // The copy out of the buffer is the module's memory too: still its call.
  Call(ModuleCall::GetImageBuffer, [&] { output_.Frame(std::move(frame), buffer, count); });
}

}  // namespace ccdengine
