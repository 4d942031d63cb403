// The camera's state machine over the worker's events.
#include "alpaca/device/camera_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "loader/module_path.h"

namespace ccdalpaca {
namespace {

using ccdengine::GuideAxis;
using ccdengine::WorkerEvent;

// The values records carry two connect options and one run option.
constexpr size_t kConnectSlots = 2;
// A module may describe more options than there are slots; BuildOptions leaves out the extra ones,
// so clients are never offered a choice that could not be passed on.
constexpr size_t kRunSlots = 1;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

// labels and values are filled in step, so index i in one belongs to index i in the other;
// ChooseOption stores that index and ChosenValue reads it back. Connect options come first and
// keep the module's order, which ConnectOnControl relies on.
std::vector<OptionState> BuildOptions(const ccdhost::DescriptionInfo& d) {
  std::vector<OptionState> options;
  auto add = [&options](const ccdhost::OptionInfo& info, bool run) {
    OptionState option;
    option.name = info.name;
    for (const ccdhost::ChoiceInfo& choice : info.choices) {
      option.labels.push_back(choice.label);
      option.values.push_back(choice.value);
    }
    option.run = run;
    options.push_back(std::move(option));
  };
  for (size_t i = 0; i < std::min(d.connectOptions.size(), kConnectSlots); ++i) add(d.connectOptions[i], false);
  for (size_t i = 0; i < std::min(d.runOptions.size(), kRunSlots); ++i) add(d.runOptions[i], true);
  return options;
}

// Capping the index keeps the read inside the list, and the empty test must come first because
// size() - 1 would wrap around on an empty one.
int32_t ChosenValue(const OptionState& option) {
  return option.values.empty() ? 0 : option.values[std::min(option.chosen, option.values.size() - 1)];
}

// A client's number as a message shows it: -1, 1e-05, 42949672.95.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The limits are applied while the number is still a double, since converting one outside the
// int32 range is undefined. 2.5 gives 3, and 3000000000 gives 2147483647.
int32_t ClampToInt32(double value) {
  return static_cast<int32_t>(std::clamp(std::round(value), double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

// "2026-07-01T12:00:00.123": UTC with no zone suffix, as clients parse it.
std::string UtcText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

// The worker's callback only raises a flag and wakes the control thread; HandleEvents does the
// work there, so the worker is not held up by this class's state. The thread starts in the body,
// after the members it uses are built.
CameraDevice::CameraDevice(std::string modulePath, double unitsPerMs)
    : requestedPath_(std::move(modulePath)),
      unitsPerMs_(unitsPerMs),
      worker_([this] {
        {
          std::lock_guard lock(controlMutex_);
          eventsPending_ = true;
        }
        controlWake_.notify_one();
      }) {
  control_ = std::thread([this] { ControlLoop(); });
}

// Shutdown comes first because it posts a task and waits for it, which needs the control thread
// still running. Only then is the thread told to stop and joined.
CameraDevice::~CameraDevice() {
  Shutdown();
  {
    std::lock_guard lock(controlMutex_);
    controlStop_ = true;
  }
  controlWake_.notify_one();
  control_.join();
}

// Tasks run one at a time on the control thread, in the order posted, so a connect and a
// disconnect cannot overlap. A task must not wait for another task, which could not start until it
// returned.
void CameraDevice::Post(std::function<void()> task) {
  {
    std::lock_guard lock(controlMutex_);
    tasks_.push_back(std::move(task));
  }
  controlWake_.notify_one();
}

// Runs events and tasks without controlMutex_, so the worker and clients can add more meanwhile.
// Events go before tasks, and the stop flag is looked at only when neither is left, so queued
// tasks are finished first.
void CameraDevice::ControlLoop() {
  std::unique_lock lock(controlMutex_);
  for (;;) {
    controlWake_.wait(lock, [this] { return controlStop_ || eventsPending_ || !tasks_.empty(); });
    if (eventsPending_) {
      // Cleared before the events are taken: one that arrives during HandleEvents sets the flag
      // again and gets another pass. Clearing it afterwards could lose that wake-up.
      eventsPending_ = false;
      lock.unlock();
      HandleEvents();
      lock.lock();
      continue;
    }
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (controlStop_) return;
  }
}

// Blocks until the control thread has done the work, so calling it from that thread would wait
// forever. The promise can live on the stack because this function outlasts the task.
Outcome CameraDevice::Load() {
  std::promise<Outcome> done;
  std::future<Outcome> result = done.get_future();
  Post([this, &done] { done.set_value(LoadOnControl()); });
  return result.get();
}

// Runs on the control thread. A successful description is kept for good, while a failed one is
// tried again at the next call. mutex_ is not held during the search and the loading, so status
// requests are answered meanwhile.
Outcome CameraDevice::LoadOnControl() {
  {
    std::lock_guard lock(mutex_);
    if (described_) return Outcome::Ok();
  }
  std::string path = requestedPath_;
  std::string error;
  if (path.empty()) {
    const ccdhost::ModuleSearch found = ccdhost::FindDefaultModule();
    path = found.path;
    error = found.error;
  }
  ccdhost::DescriptionInfo description;
  // In a process of its own: a module that crashes or hangs while loading leaves the server up.
  if (error.empty()) ccdengine::DescribeModule(path, description, error);
  std::lock_guard lock(mutex_);
  // Stored before the error test, so that modulePath() can name the file that was tried even when
  // loading failed.
  modulePath_ = path;
  if (!error.empty()) {
    loadError_ = "camera module '" + path + "' not loaded: " + error;
    return {kDriverError, loadError_};
  }
  described_ = true;
  loadError_.clear();
  description_ = std::move(description);
  // Choices made before a failed load have nothing to apply to.
  options_ = BuildOptions(description_);
  return Outcome::Ok();
}

// Uses two promises: loaded is set when the description is known, done when the worker has
// connected or failed. They are shared because a caller that does not wait returns while the task
// still has to set done.
Outcome CameraDevice::Connect(bool wait) {
  auto loaded = std::make_shared<std::promise<Outcome>>();
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> loadedResult = loaded->get_future();
  std::future<Outcome> doneResult = done->get_future();
  {
    std::lock_guard lock(mutex_);
    // Being connected is not enough while a transition is pending: a queued Disconnect would undo
    // it. The request is then queued behind it, so the last request decides the result.
    if (connected_ && transitions_ == 0) return Outcome::Ok();
    ++transitions_;
  }
  Post([this, loaded, done] { ConnectOnControl(loaded, done); });
  Outcome outcome = loadedResult.get();
  if (!outcome.ok() || !wait) return outcome;
  return doneResult.get();
}

void CameraDevice::ConnectOnControl(std::shared_ptr<std::promise<Outcome>> loaded,
                                    std::shared_ptr<std::promise<Outcome>> done) {
  const Outcome load = LoadOnControl();
  ConnectOptionValues connect{};
  std::optional<RunOptionValues> run;
  {
    std::lock_guard lock(mutex_);
    // Nothing to connect: the load failed, or an earlier task has connected already. Both promises
    // must be set on this path too, or a caller would get a broken promise. load is a success in
    // the second case.
    if (!load.ok() || connected_) {
      --transitions_;
      loaded->set_value(load);
      done->set_value(load);
      return;
    }
    size_t connectSlot = 0;
    for (const OptionState& option : options_) {
      if (option.run) {
        // Run options are passed only if the client picked one; otherwise run stays empty. Connect
        // options are passed with their current choice either way.
        if (option.picked) run = RunOptionValues{static_cast<int16_t>(ChosenValue(option))};
      } else if (connectSlot++ == 0) {
        connect.noise = static_cast<int16_t>(ChosenValue(option));
      } else {
        connect.guideErrors = ChosenValue(option);
      }
    }
  }
  // Releases a caller that does not wait before the slower part begins. transitions_ is still
  // raised, so connecting() stays true until the worker is done.
  loaded->set_value(Outcome::Ok());
  ccdengine::SensorInfo sensor;
  std::string error;
  // Called without mutex_, so other requests go on during the connect. modulePath_ can be read
  // unlocked because LoadOnControl writes it on this same thread.
  const bool ok = worker_.Connect(modulePath_, connect, run, sensor, error);
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Dropped under the same lock that sets connected_, so a polling client never sees a
    // successful connect as neither connecting nor connected.
    --transitions_;
    if (ok) {
      connected_ = true;
      sensor_ = {sensor.width, sensor.height, sensor.pixelWidth, sensor.pixelHeight};
      // The full sensor is the starting subframe, so settings from an earlier session do not carry
      // over. The readout mode does, as nothing here resets it.
      subframe_ = {0, 0, sensor.width, sensor.height};
      // A new session: no image and no last exposure from the one before.
      state_ = CameraState::Idle;
      frame_.reset();
      last_.reset();
      current_ = {};
      failure_.clear();
      lost_.clear();
      for (Pulse& pulse : pulses_) pulse = {};
    } else {
      outcome = {kDriverError, "connecting to '" + modulePath_ + "' failed: " + error};
      std::fprintf(stderr, "ccdsim-alpaca: %s\n", outcome.message.c_str());
    }
  }
  changed_.notify_all();
  done->set_value(outcome);
}

void CameraDevice::Disconnect(bool wait) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  {
    std::lock_guard lock(mutex_);
    // There is nothing to undo only if no connect is on its way either; otherwise the disconnect
    // is queued to run after it.
    if (!connected_ && transitions_ == 0) return;
    ++transitions_;
  }
  Post([this, done] {
    DisconnectOnControl();
    done->set_value();
  });
  if (wait) result.get();
}

void CameraDevice::DisconnectOnControl() {
  {
    // From here no request reaches the worker.
    std::lock_guard lock(mutex_);
    // connected_ falls before the worker is stopped, so CheckConnected turns new requests away.
    // Clearing current_ and state_ makes late events of a running exposure match nothing.
    connected_ = false;
    state_ = CameraState::Idle;
    current_ = {};
    lost_.clear();
  }
  worker_.Disconnect();
  {
    std::lock_guard lock(mutex_);
    // Lowered only after the worker has let go, so connecting() covers the whole disconnect.
    --transitions_;
  }
  changed_.notify_all();
}

// Unlike Disconnect, this posts its task even when nothing is connected, and waits. On return the
// tasks queued earlier have run as well.
void CameraDevice::Shutdown() {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  {
    std::lock_guard lock(mutex_);
    ++transitions_;
  }
  Post([this, &done] {
    DisconnectOnControl();
    done.set_value();
  });
  result.get();
}

bool CameraDevice::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool CameraDevice::connecting() const {
  std::lock_guard lock(mutex_);
  return transitions_ > 0;
}

std::string CameraDevice::modulePath() const {
  std::lock_guard lock(mutex_);
  return modulePath_.empty() ? requestedPath_ : modulePath_;
}

std::string CameraDevice::loadError() const {
  std::lock_guard lock(mutex_);
  return loadError_;
}

std::string CameraDevice::cameraName() const {
  std::lock_guard lock(mutex_);
  return description_.cameraName;
}

std::string CameraDevice::modelName() const {
  std::lock_guard lock(mutex_);
  return description_.modelName;
}

std::vector<OptionState> CameraDevice::Options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

// Names and labels match without regard to case. The lists for the error messages are gathered
// along the way: names is complete only if no option matched, and labels only if no choice did.
Outcome CameraDevice::ChooseOption(const std::string& name, const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!loadError_.empty()) return {kInvalidOperation, loadError_};
  std::string names;
  for (OptionState& option : options_) {
    names += (names.empty() ? "" : ", ") + option.name;
    if (!SameIgnoringCase(option.name, name)) continue;
    std::string labels;
    for (size_t i = 0; i < option.labels.size(); ++i) {
      if (SameIgnoringCase(option.labels[i], label)) {
        option.chosen = i;
        // Marks a deliberate choice, which ConnectOnControl needs to tell a picked run option from
        // an untouched one.
        option.picked = true;
        return Outcome::Ok();
      }
      labels += (labels.empty() ? "" : ", ") + option.labels[i];
    }
    return {kInvalidValue, "option '" + option.name + "' has no choice '" + label + "' (choices: " + labels + ")"};
  }
  return {kInvalidValue, "the module has no option '" + name + "' (options: " + names + ")"};
}

// The caller must hold mutex_, as this reads the connection state without locking. A lost module
// is named in the message until the next connect or disconnect clears lost_.
Outcome CameraDevice::CheckConnected() const {
  if (connected_) return Outcome::Ok();
  if (!lost_.empty()) return {kNotConnected, "the camera is not connected: the camera module failed: " + lost_};
  return {kNotConnected, "the camera is not connected"};
}

Outcome CameraDevice::Geometry(SensorGeometry& geometry) const {
  std::lock_guard lock(mutex_);
  geometry = sensor_;
  return CheckConnected();
}

Outcome CameraDevice::GetSubframe(Subframe& subframe) const {
  std::lock_guard lock(mutex_);
  subframe = subframe_;
  return CheckConnected();
}

// Any value is kept: StartExposure checks the subframe as a whole.
Outcome CameraDevice::SetStartX(int32_t value) {
  std::lock_guard lock(mutex_);
  // Kept only while connected, because ConnectOnControl overwrites the subframe anyway. The caller
  // gets kNotConnected when the value was dropped.
  if (connected_) subframe_.startX = value;
  return CheckConnected();
}

Outcome CameraDevice::SetStartY(int32_t value) {
  std::lock_guard lock(mutex_);
  if (connected_) subframe_.startY = value;
  return CheckConnected();
}

Outcome CameraDevice::SetNumX(int32_t value) {
  std::lock_guard lock(mutex_);
  if (connected_) subframe_.numX = value;
  return CheckConnected();
}

Outcome CameraDevice::SetNumY(int32_t value) {
  std::lock_guard lock(mutex_);
  if (connected_) subframe_.numY = value;
  return CheckConnected();
}

Outcome CameraDevice::GetReadoutMode(int32_t& mode) const {
  std::lock_guard lock(mutex_);
  mode = readout_ == ccdengine::Readout::Immediate ? 1 : 0;
  return CheckConnected();
}

Outcome CameraDevice::SetReadoutMode(int32_t mode) {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  if (mode != 0 && mode != 1) return {kInvalidValue, "ReadoutMode " + std::to_string(mode) + " is not 0 or 1"};
  // Only stored here. StartExposure copies it into the job, so a change made during an exposure
  // applies to the next one.
  readout_ = mode == 1 ? ccdengine::Readout::Immediate : ccdengine::Readout::Simulated;
  return Outcome::Ok();
}

// On an error status is left untouched, so callers must look at the outcome before reading it.
Outcome CameraDevice::Status(CameraStatus& status) const {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  const Clock::time_point now = Clock::now();
  status.state = state_;
  status.imageReady = frame_ != nullptr;
  // An axis counts as guiding while its move is unanswered and then until its pulse has run out.
  // No timer is needed, since the end is compared with the clock at each request.
  status.pulseGuiding = std::any_of(std::begin(pulses_), std::end(pulses_),
                                    [now](const Pulse& p) { return p.waiting || now < p.end; });
  switch (state_) {
    case CameraState::Exposing: {
      const double elapsed = std::chrono::duration<double>(now - current_.start).count();
      // A zero-length dark frame counts as complete at once, which avoids dividing by zero.
      // Otherwise 2 s of a 3 s exposure gives 66, as the cast cuts the fraction off, and overtime
      // stays at 100.
      const double fraction = current_.seconds > 0 ? elapsed / current_.seconds : 1.0;
      status.percent = static_cast<int32_t>(std::clamp(fraction * 100.0, 0.0, 100.0));
      break;
    }
    case CameraState::Reading:
      status.percent = readPercent_;
      break;
    case CameraState::Idle:
      status.percent = frame_ ? 100 : 0;
      break;
    case CameraState::Error:
      status.percent = 0;
      break;
  }
  return Outcome::Ok();
}

// The checks run from connection to duration, subframe and then state, and the first failure is
// returned with nothing changed. The previous image is therefore lost only when a new exposure
// really starts.
Outcome CameraDevice::StartExposure(double seconds, bool light) {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  // Written to fail for NaN too.
  if (!(seconds >= 0 && seconds <= kMaxExposureS)) {
    return {kInvalidValue, "Duration " + Number(seconds) + " s is outside 0 to " + Number(kMaxExposureS) + " s"};
  }
  if (light && seconds < kExposureTickS) {
    return {kInvalidValue, "Duration " + Number(seconds) + " s: a light frame needs at least " + Number(kExposureTickS) +
                               " s (0 only for a dark frame)"};
  }
  const Subframe& f = subframe_;
  // The sums are made in 64 bits because SetStartX and its siblings accept any int32: StartX
  // 2147483647 plus NumX 1 would overflow in 32. On a sensor 100 wide, StartX 60 with NumX 40 fits
  // and NumX 41 does not.
  if (f.startX < 0 || f.startY < 0 || f.numX < 1 || f.numY < 1 || int64_t{f.startX} + f.numX > sensor_.width ||
      int64_t{f.startY} + f.numY > sensor_.height) {
    return {kInvalidValue, "the subframe StartX " + std::to_string(f.startX) + ", StartY " + std::to_string(f.startY) +
                               ", NumX " + std::to_string(f.numX) + ", NumY " + std::to_string(f.numY) +
                               " does not fit the " + std::to_string(sensor_.width) + " x " +
                               std::to_string(sensor_.height) + " sensor"};
  }
  if (state_ == CameraState::Exposing || state_ == CameraState::Reading) {
    return {kInvalidOperation, "an exposure is in progress"};
  }
  ccdengine::ExposureJob job;
  job.id = ++nextId_;
  // Rounds to the nearest whole tick; plain truncation could lose one when the division lands just
  // under a whole number.
  job.hundredths = static_cast<uint32_t>(std::llround(seconds / kExposureTickS));
  job.x = f.startX;
  job.y = f.startY;
  job.width = f.numX;
  job.height = f.numY;
  job.light = light;
  job.readout = readout_;
  // Keeps the rounded duration, so LastExposure reports what the module was asked for. Clock
  // measures progress, and system_clock gives the start time that is reported.
  current_ = {job.id, job.hundredths * kExposureTickS, Clock::now(), std::chrono::system_clock::now()};
  state_ = CameraState::Exposing;
  readPercent_ = 0;
  frame_.reset();
  failure_.clear();
  // Everything is set before the worker hears of the job, and mutex_ is still held, so
  // HandleEvents cannot see an event of this job before current_ knows its id.
  worker_.StartExposure(job);
  return Outcome::Ok();
}

// Succeeds when nothing is running too: a finished image is then kept, and a failed exposure's
// Error state goes back to Idle. Aborting while still exposing leaves last_ as it was.
Outcome CameraDevice::AbortExposure() {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  if (state_ == CameraState::Exposing || state_ == CameraState::Reading) {
    worker_.AbortExposure();
    // Late events of the aborted job match nothing.
    current_.id = 0;
    frame_.reset();
  }
  state_ = CameraState::Idle;
  return Outcome::Ok();
}

Outcome CameraDevice::LastExposure(double& seconds, std::string& startUtc) const {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  if (!last_) return {kInvalidOperation, "no exposure has been taken since connecting"};
  seconds = last_->seconds;
  startUtc = UtcText(last_->startUtc);
  return Outcome::Ok();
}

// The caller gets a share of the frame, which stays valid when a later exposure or connect resets
// frame_. The failure's reason is given only in the Error state.
Outcome CameraDevice::Image(std::shared_ptr<const Frame>& frame) const {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  if (!frame_) {
    if (state_ == CameraState::Error) return {kInvalidOperation, "no image: the exposure failed: " + failure_};
    return {kInvalidOperation, "no image is ready"};
  }
  frame = frame_;
  return Outcome::Ok();
}

// Starts the move and returns without waiting for it. With 0.5 units per ms, 1000 ms East gives x
// 500 and y 0, and West gives x -500. Very long moves are held at the int32 limits.
Outcome CameraDevice::PulseGuide(GuideDirection direction, int32_t ms) {
  std::lock_guard lock(mutex_);
  if (Outcome c = CheckConnected(); !c.ok()) return c;
  if (ms < 0 || ms > kMaxPulseMs) {
    return {kInvalidValue, "Duration " + std::to_string(ms) + " ms is outside 0 to " + std::to_string(kMaxPulseMs) + " ms"};
  }
  // West -x, East +x, North +y, South -y, as the INDI driver moves.
  const double units = ms * unitsPerMs_;
  int32_t x = 0, y = 0;
  GuideAxis axis = GuideAxis::NorthSouth;
  switch (direction) {
    case GuideDirection::North: y = ClampToInt32(units); break;
    case GuideDirection::South: y = ClampToInt32(-units); break;
    case GuideDirection::East: x = ClampToInt32(units), axis = GuideAxis::WestEast; break;
    case GuideDirection::West: x = ClampToInt32(-units), axis = GuideAxis::WestEast; break;
  }
  // Guiding from the reply on, until the pulse's length after the move.
  pulses_[axis == GuideAxis::NorthSouth ? 0 : 1].waiting = true;
  worker_.GuideMove(axis, x, y, static_cast<uint32_t>(ms));
  return Outcome::Ok();
}

// Records the exposure as the last one on its first step out of Exposing. Several events call
// this, but once the state is Reading a further call does nothing. It must run before state_ is
// changed.
void CameraDevice::EndExposing() {
  if (state_ == CameraState::Exposing) last_ = current_;
}

void CameraDevice::HandleEvents() {
  // The whole batch is taken before mutex_ is locked, so the worker's queue and this class's state
  // are not held together.
  std::vector<WorkerEvent> events = worker_.TakeEvents();
  std::unique_lock lock(mutex_);
  bool lost = false;
  for (WorkerEvent& event : events) {
    // Worked out again for each event, since an earlier one in the same batch may have ended the
    // exposure. The busy test keeps events from matching an id left over from a finished job.
    const bool busy = state_ == CameraState::Exposing || state_ == CameraState::Reading;
    const bool current = busy && event.exposure == current_.id;
    switch (event.kind) {
      case WorkerEvent::Kind::ExposureLeft:
        // Time left 0: the module's exposing phase is over and it is reading.
        if (current && event.secondsLeft <= 0) {
          EndExposing();
          state_ = CameraState::Reading;
        }
        break;
      case WorkerEvent::Kind::ReadoutPercent:
        if (current) {
          EndExposing();
          state_ = CameraState::Reading;
          readPercent_ = std::clamp(event.percent, 0, 100);
        }
        break;
      case WorkerEvent::Kind::FrameReady: {
        if (!current) {
          // A frame of an aborted or replaced exposure is not shown; its pixel buffer goes back to
          // the worker for reuse.
          worker_.Recycle(std::move(event.pixels));
          break;
        }
        EndExposing();
        const size_t expected = static_cast<size_t>(event.width) * static_cast<size_t>(event.height);
        // Checks the buffer against the reported size before a Frame is built: 100 x 80 needs
        // exactly 8000 pixels. EndExposing has run by now, so LastExposure still reports an
        // exposure that failed here.
        if (event.pixels.empty() || event.pixels.size() != expected) {
          state_ = CameraState::Error;
          failure_ = "the module gave no frame buffer to read";
          break;
        }
        // The image before the state: a client that sees Idle finds it ready.
        frame_ = std::make_shared<const Frame>(event.width, event.height, std::move(event.pixels));
        state_ = CameraState::Idle;
        break;
      }
      case WorkerEvent::Kind::ExposureRefused:
        if (current) {
          state_ = CameraState::Error;
          failure_ = "the module refused StartExposure: " + ccdhost::ResultName(event.code);
        }
        break;
      case WorkerEvent::Kind::ReadoutFailed:
        if (current) {
          state_ = CameraState::Error;
          failure_ = event.reason;
        }
        break;
      case WorkerEvent::Kind::GuideMoved: {
        Pulse& pulse = pulses_[event.axis == GuideAxis::NorthSouth ? 0 : 1];
        pulse.waiting = false;
        if (event.code == ResultOk) {
          // The pulse is timed from the handling of this event, not from the request, so a slow
          // move does not shorten it.
          pulse.end = Clock::now() + std::chrono::milliseconds(event.pulseMs);
        } else {
          // A default time point lies in the past, so the axis stops counting as guiding at once.
          // The client's request was answered earlier, so the failure goes to the log.
          pulse.end = {};
          std::fprintf(stderr, "ccdsim-alpaca: GuideMove failed: %s\n", ccdhost::ResultName(event.code).c_str());
        }
        break;
      }
      case WorkerEvent::Kind::RunOptionsFailed:
        std::fprintf(stderr, "ccdsim-alpaca: SetRunOptions failed: %s\n", ccdhost::ResultName(event.code).c_str());
        break;
      case WorkerEvent::Kind::ModuleLost:
        // The exposure it held has failed already; the next Connect starts a new module process.
        std::fprintf(stderr, "ccdsim-alpaca: the camera module failed: %s; the camera is disconnected\n",
                     event.reason.c_str());
        // Stays true once set, even if a second event in the batch finds connected_ already false.
        // If the camera was disconnected before, there is no session to close.
        lost = lost || connected_;
        connected_ = false;
        lost_ = event.reason;
        for (Pulse& pulse : pulses_) pulse = {};
        break;
    }
  }
  if (!lost) return;
  // A client's Connect or Disconnect is queued behind this on the control thread.
  lock.unlock();
  // Called after the loop and without mutex_, so the remaining events are handled first and
  // requests are answered while the worker shuts down.
  worker_.Disconnect();
  changed_.notify_all();
}

}  // namespace ccdalpaca
