// The INDI camera over a camera module: properties, exposures, readout modes
// and guide pulses on the event loop; module calls in the module host process.
#include "indi/ccdsim_driver.h"

#include <fcntl.h>
#include <libindi/eventloop.h>
#include <libindi/indicom.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "loader/description_info.h"
#include "loader/module_path.h"

namespace ccdindi {
namespace {

constexpr const char* kDeviceName = "ccdsim";
// The module's own option tables get a tab of their own.
constexpr const char* kModuleTab = "Module";
// Read once, in initProperties. Unset and empty are treated alike: both fall back to
// FindDefaultModule, and a path saved in the configuration can still replace the result in
// ISGetProperties.
constexpr const char* kModuleEnv = "CCDSIM_MODULE";
// The values records carry two connect options and one run option.
constexpr size_t kConnectSlots = 2;
// The slot counts match the indices used with Value(): 0 and 1 for the connect options, 0 for the
// run option. Raising one needs a field to carry the extra value.
constexpr size_t kRunSlots = 1;
// Durations are uint32_t hundredths of a second: the module's whole range.
constexpr double kMaxExposureSeconds = std::numeric_limits<uint32_t>::max() / 100.0;
constexpr double kDefaultUnitsPerMs = 1.0;
// CheckNumbers enforces this bound on clients. Even within it a long pulse can pass the int32_t
// range, so Pulse still clamps the product.
constexpr double kMaxUnitsPerMs = 1000.0;
// Fixed by the uint16_t pixels in FrameReady: the base class's buffer and the copied frame must
// agree on two bytes a pixel.
constexpr int kBitsPerPixel = 16;
enum { kReadoutSimulated, kReadoutImmediate };
// Indices into moduleInfoT_, whose three members go to clients as one vector.
enum { kInfoCamera, kInfoModel, kInfoStatus };

// The worker's wake-up: a byte on the pipe the event loop watches.
std::function<void()> OpenPipe(int (&fds)[2]) {
  // Both ends are non-blocking. OnNotify reads until the pipe is empty, and on a blocking
  // descriptor that last read would stall the event loop.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // -1 marks a missing pipe; the constructor and destructor test for it before using either
    // descriptor.
    fds[0] = fds[1] = -1;
  }
  return [fd = fds[1]] {
    const char byte = 1;
    // The result is ignored on purpose: a write fails on a full pipe only when unread bytes are
    // already there to wake the loop.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  };
}

// The base class's pulse properties; its guider members are private to it.
const char* PulseProperty(GuideAxis axis) {
  return axis == GuideAxis::NorthSouth ? "TELESCOPE_TIMED_GUIDE_NS" : "TELESCOPE_TIMED_GUIDE_WE";
}

// Rounds half away from zero, then clamps while still a double, because converting an out-of-range
// double to an integer is undefined. For example 2.5 gives 3, and 4294967295 gives 2147483647. NaN
// would pass through the clamp, so callers must keep it out.
int32_t ClampToInt32(double value) {
  const double rounded = std::round(value);
  return static_cast<int32_t>(std::clamp(rounded, double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

}  // namespace

// OpenPipe fills notify_ while worker_ is being constructed, so a default initializer on notify_
// would overwrite the descriptors if the member were declared after worker_. The order of pulses_
// also matters: HandleEvent takes index 0 for north-south and 1 for west-east.
CcdsimDriver::CcdsimDriver()
    : worker_(OpenPipe(notify_)),
      pulses_{{this, GuideAxis::NorthSouth}, {this, GuideAxis::WestEast}} {
  setVersion(CCDSIM_VERSION_MAJOR, CCDSIM_VERSION_MINOR);
  if (notify_[0] >= 0) IEAddCallback(notify_[0], &CcdsimDriver::OnNotify, this);
  // The module host wakes the event loop itself: a progress update costs no driver thread's wake-up.
  if (notify_[1] >= 0) worker_.WakeThrough(notify_[1]);
}

CcdsimDriver::~CcdsimDriver() {
  // Disconnected before the pipe is closed: in the other order a late wake-up could be written to
  // a closed descriptor, or to an unrelated file that got the same number.
  worker_.Disconnect();
  for (int fd : notify_) {
    if (fd >= 0) ::close(fd);
  }
}

const char* CcdsimDriver::getDefaultName() { return kDeviceName; }

bool CcdsimDriver::initProperties() {
  INDI::CCD::initProperties();

  const char* env = std::getenv(kModuleEnv);
  std::string initial = env != nullptr ? env : "";
  if (initial.empty()) initial = ccdhost::FindDefaultModule().path;
  IUFillText(&modulePathT_[0], "PATH", "Path", initial.c_str());
  IUFillTextVector(&modulePathTP_, modulePathT_, 1, getDeviceName(), "MODULE_PATH", "Module", OPTIONS_TAB, IP_RW, 0,
                   IPS_IDLE);
  IUFillText(&moduleInfoT_[kInfoCamera], "CAMERA", "Camera", "");
  IUFillText(&moduleInfoT_[kInfoModel], "MODEL", "Model", "");
  IUFillText(&moduleInfoT_[kInfoStatus], "STATUS", "Status", "not loaded");
  IUFillTextVector(&moduleInfoTP_, moduleInfoT_, 3, getDeviceName(), "MODULE_INFO", "Loaded", OPTIONS_TAB, IP_RO, 0,
                   IPS_IDLE);

  IUFillSwitch(&readoutS_[kReadoutSimulated], "SIMULATED", "Simulated", ISS_ON);
  IUFillSwitch(&readoutS_[kReadoutImmediate], "IMMEDIATE", "Immediate", ISS_OFF);
  // One-of-many keeps exactly one mode on, so StartExposure only has to look at the Immediate
  // switch.
  IUFillSwitchVector(&readoutSP_, readoutS_, 2, getDeviceName(), "READOUT_MODE", "Readout", MAIN_CONTROL_TAB, IP_RW,
                     ISR_1OFMANY, 0, IPS_IDLE);
  IUFillNumber(&progressN_[0], "PERCENT", "Read (%)", "%3.0f", 0, 100, 0, 0);
  IUFillNumberVector(&progressNP_, progressN_, 1, getDeviceName(), "READOUT_PROGRESS", "Readout", MAIN_CONTROL_TAB,
                     IP_RO, 0, IPS_IDLE);
  // A rate of 0 is accepted: pulses then move by 0 units but still stay busy for their full
  // length.
  IUFillNumber(&guideRateN_[0], "UNITS_PER_MS", "Units per ms", "%.3f", 0, kMaxUnitsPerMs, 0, kDefaultUnitsPerMs);
  IUFillNumberVector(&guideRateNP_, guideRateN_, 1, getDeviceName(), "GUIDE_RATE", "Guide rate", GUIDE_CONTROL_TAB,
                     IP_RW, 0, IPS_IDLE);

  // The module neither bins nor cools: no binning, no temperature.
  SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_SUBFRAME | CCD_HAS_SHUTTER | CCD_HAS_ST4_PORT);
  // Clients reject the capture format property with no member, and a saved
  // config would then carry it empty.
  addCaptureFormat({"INDI_MONO", "Mono", 16, true});
  setDriverInterface(CCD_INTERFACE | GUIDER_INTERFACE);
  // The step equals the module's unit of a hundredth of a second, and the maximum is 4294967295 /
  // 100 = 42949672.95 s, so a value in range fits the job's uint32_t.
  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, kMaxExposureSeconds, 0.01, false);
  addDebugControl();
  return true;
}

void CcdsimDriver::ISGetProperties(const char* dev) {
  // The base class sends every property defined before again; ours need defining once.
  INDI::CCD::ISGetProperties(dev);
  if (started_) return;
  // From here on the order counts: the properties are defined, then their saved values are
  // replayed, and only then is a module loaded if the replay has not done so.
  started_ = true;
  defineProperty(&modulePathTP_);
  defineProperty(&readoutSP_);
  defineProperty(&guideRateNP_);
  // 1.9.9 loads only a few properties at start: ours before any connection.
  loadConfig(true, modulePathTP_.name);
  loadConfig(true, readoutSP_.name);
  loadConfig(true, guideRateNP_.name);
  // A saved path arrives through ISNewText, which calls LoadModule and sets moduleTried_. The test
  // keeps the module from being loaded twice, and a failed saved path from being tried again at
  // once.
  if (!moduleTried_) LoadModule(modulePathT_[0].text);
  // Last: a client that has this one has every value the start settled on.
  defineProperty(&moduleInfoTP_);
  // Until this is set ShowModuleStatus only stores its texts, so no update goes out for a property
  // that clients have not been given yet.
  moduleInfoDefined_ = true;
}

// Replaces the current module's description and option tables. No module is connected here:
// Connect does that later with modulePath_, which stays empty after a failure, so that Connect
// tries the load again.
bool CcdsimDriver::LoadModule(const std::string& path) {
  moduleTried_ = true;
  // The old tables are withdrawn while they still hold the old module's property names; Build then
  // refills the same two objects.
  if (optionsDefined_) {
    connectOptions_.Delete(*this);
    runOptions_.Delete(*this);
    optionsDefined_ = false;
  }
  modulePath_.clear();
  // A choice made for the previous module says nothing about this one. Until a run option is
  // chosen again, Connect passes no run options at all.
  runOptionsChosen_ = false;

  std::string resolved = path;
  std::string error;
  // An empty path asks for the default search. If that fails, its error skips DescribeModule and
  // is reported by the same branch as a failed description.
  if (resolved.empty()) {
    const ccdhost::ModuleSearch found = ccdhost::FindDefaultModule();
    resolved = found.path;
    error = found.error;
  }
  ccdhost::DescriptionInfo description;
  // In a process of its own: a module that crashes or hangs while loading leaves the driver up.
  if (error.empty()) ccdengine::DescribeModule(resolved, description, error);
  if (!error.empty()) {
    modulePath_.clear();
    LOGF_ERROR("Camera module not loaded: %s", error.c_str());
    modulePathTP_.s = IPS_ALERT;
    IDSetText(&modulePathTP_, nullptr);
    ShowModuleStatus("", "", error);
    return false;
  }
  modulePath_ = resolved;
  connectOptions_.Build(description.connectOptions, kConnectSlots, getDeviceName(), kModuleTab, &FirstChoice);
  runOptions_.Build(description.runOptions, kRunSlots, getDeviceName(), kModuleTab, &ZeroChoice);
  connectOptions_.Define(*this);
  runOptions_.Define(*this);
  optionsDefined_ = true;
  for (const OptionProperties* table : {&connectOptions_, &runOptions_}) {
    // Replaying is possible only now, since the names come from the module. A saved run option
    // passes through ISNewSwitch and so sets runOptionsChosen_, counting as a choice made by the
    // user.
    for (const std::string& name : table->Names()) loadConfig(true, name.c_str());
  }
  if (description.connectOptions.size() > kConnectSlots || description.runOptions.size() > kRunSlots) {
    LOG_WARN("The module declares more options than the interface's value records carry; the extra ones are not offered.");
  }
  modulePathTP_.s = IPS_OK;
  IDSetText(&modulePathTP_, nullptr);
  ShowModuleStatus(description.cameraName, description.modelName, "loaded " + resolved);
  LOGF_INFO("Loaded camera module %s: %s", resolved.c_str(), description.cameraName.c_str());
  return true;
}

void CcdsimDriver::ShowModuleStatus(const std::string& camera, const std::string& model, const std::string& status) {
  IUSaveText(&moduleInfoT_[kInfoCamera], camera.c_str());
  IUSaveText(&moduleInfoT_[kInfoModel], model.c_str());
  IUSaveText(&moduleInfoT_[kInfoStatus], status.c_str());
  // The state is taken from modulePath_, not from the status text, so LoadModule must set or clear
  // the path before it calls this.
  moduleInfoTP_.s = modulePath_.empty() ? IPS_ALERT : IPS_OK;
  if (moduleInfoDefined_) IDSetText(&moduleInfoTP_, nullptr);
}

bool CcdsimDriver::updateProperties() {
  // The sensor before CCD_INFO is defined: a client reading it between the
  // definition and an update would see a 0x0 sensor.
  if (isConnected()) {
    // sensor_ was filled by the worker during Connect, which has to succeed before this runs.
    SetCCDParams(sensor_.width, sensor_.height, kBitsPerPixel, static_cast<float>(sensor_.pixelWidth),
                 static_cast<float>(sensor_.pixelHeight));
    // Sized for the whole sensor, so any subframe fits: 640 x 480 pixels take 640 * 480 * 16 / 8 =
    // 614400 bytes. FrameReady checks each frame against this size before copying.
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(sensor_.width) * static_cast<uint32_t>(sensor_.height) *
                                  kBitsPerPixel / 8);
  }
  INDI::CCD::updateProperties();
  if (isConnected()) {
    defineProperty(&progressNP_);
  } else {
    deleteProperty(progressNP_.name);
  }
  return true;
}

ConnectOptionValues CcdsimDriver::ChosenConnectOptions() const {
  ConnectOptionValues connect{};
  connect.noise = static_cast<int16_t>(connectOptions_.Value(0));
  connect.guideErrors = connectOptions_.Value(1);
  return connect;
}

bool CcdsimDriver::Connect() {
  if (modulePath_.empty() && !LoadModule(modulePathT_[0].text)) return false;
  const ConnectOptionValues connect = ChosenConnectOptions();
  std::optional<RunOptionValues> run;
  // Left empty when nobody has chosen a run option, which lets the worker tell "no choice" from a
  // chosen value of 0.
  if (runOptionsChosen_) run = RunOptionValues{static_cast<int16_t>(runOptions_.Value(0))};
  std::string error;
  if (!worker_.Connect(modulePath_, connect, run, sensor_, error)) {
    LOGF_ERROR("Connecting to %s failed: %s", modulePath_.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool CcdsimDriver::Disconnect() {
  // Pending timers go first, or a pulse would be reported complete after the camera is gone.
  // Resetting the id to -1 keeps a later pulse from removing a timer that no longer exists.
  for (PulseTimer& pulse : pulses_) {
    if (pulse.id >= 0) IERmTimer(pulse.id);
    pulse.id = -1;
  }
  worker_.Disconnect();
  // Also makes exposure events still in the queue stale, since HandleEvent requires InExposure.
  InExposure = false;
  return true;
}

bool CcdsimDriver::StartExposure(float /*duration*/) {
  // The base class's double, not the float it passes: long exposures stay exact.
  // Not the property's value either: that is the time left, 0 when a fast
  // exposure starts the next frame.
  const double seconds = ExposureTime;
  ExposureJob job;
  // A new id for each exposure: events of an earlier one may still be queued, and HandleEvent
  // tells them apart by this number alone once InExposure is true again.
  job.id = ++exposureId_;
  // Rounds to the nearest hundredth, so 1.234 s becomes 123, and 0.004 s becomes 0. The clamp is
  // done in long long, before the narrowing could wrap.
  job.hundredths = static_cast<uint32_t>(std::clamp(std::llround(seconds * 100.0), 0LL,
                                                    static_cast<long long>(std::numeric_limits<uint32_t>::max())));
  job.x = PrimaryCCD.getSubX();
  job.y = PrimaryCCD.getSubY();
  job.width = PrimaryCCD.getSubW();
  job.height = PrimaryCCD.getSubH();
  const INDI::CCDChip::CCD_FRAME type = PrimaryCCD.getFrameType();
  // Flats need light on the sensor as well; bias and dark frames go out with light false.
  job.light = type == INDI::CCDChip::LIGHT_FRAME || type == INDI::CCDChip::FLAT_FRAME;
  job.readout = readoutS_[kReadoutImmediate].s == ISS_ON ? Readout::Immediate : Readout::Simulated;
  // Must be tested before InExposure is set below, so that only a running exposure is aborted in
  // favour of the new one.
  if (InExposure) worker_.AbortExposure();
  PrimaryCCD.setExposureDuration(seconds);
  InExposure = true;
  worker_.StartExposure(job);
  return true;
}

bool CcdsimDriver::AbortExposure() {
  worker_.AbortExposure();
  // A frame that was already on its way is then no longer current: HandleEvent returns its buffer
  // to the worker instead of publishing it.
  InExposure = false;
  // Only a busy readout turns idle, keeping the percentage it had reached; the OK state of a
  // finished frame is left alone.
  if (progressNP_.s == IPS_BUSY) ShowProgress(progressN_[0].value, IPS_IDLE);
  return true;
}

void CcdsimDriver::ShowProgress(double percent, IPState state) {
  // Sent only when it changes: re-sends on every poll doubled indiserver's CPU.
  if (progressN_[0].value == percent && progressNP_.s == state) return;
  progressN_[0].value = percent;
  progressNP_.s = state;
  IDSetNumber(&progressNP_, nullptr);
}

IPState CcdsimDriver::GuideNorth(uint32_t ms) { return Pulse(GuideAxis::NorthSouth, 0, ms, ms); }
// Converted to double before negating: -ms on a uint32_t would wrap, turning 500 into 4294966796
// instead of -500.
IPState CcdsimDriver::GuideSouth(uint32_t ms) { return Pulse(GuideAxis::NorthSouth, 0, -double(ms), ms); }
IPState CcdsimDriver::GuideEast(uint32_t ms) { return Pulse(GuideAxis::WestEast, ms, 0, ms); }
IPState CcdsimDriver::GuideWest(uint32_t ms) { return Pulse(GuideAxis::WestEast, -double(ms), 0, ms); }

// Only queues the move and reports busy. The pulse ends later: GuideMoved starts a timer of `ms`,
// and the timer calls CompletePulse. With a rate of 0.5, a 500 ms pulse west sends -250 units
// along x and 0 along y.
IPState CcdsimDriver::Pulse(GuideAxis axis, double unitsX, double unitsY, uint32_t ms) {
  if (!worker_.connected()) {
    LOG_ERROR("Guide pulse refused: not connected.");
    ClearPulseValues(axis);
    return IPS_ALERT;
  }
  const double rate = guideRateN_[0].value;
  worker_.GuideMove(axis, ClampToInt32(unitsX * rate), ClampToInt32(unitsY * rate), ms);
  return IPS_BUSY;
}

void CcdsimDriver::ClearPulseValues(GuideAxis axis) {
  // 1.9.9 keeps the last value and tries N before S (W before E): clear both
  // whenever a pulse ends, failed ones too, or a later S pulse replays as N.
  if (INumberVectorProperty* pulse = getNumber(PulseProperty(axis))) {
    for (int i = 0; i < pulse->nnp; ++i) pulse->np[i].value = 0;
  }
}

void CcdsimDriver::CompletePulse(GuideAxis axis) {
  // Cleared before GuideComplete reports the end, so that no old value is left when the property
  // goes out.
  ClearPulseValues(axis);
  GuideComplete(axis == GuideAxis::NorthSouth ? AXIS_DE : AXIS_RA);
}

void CcdsimDriver::OnPulseTimer(void* timer) {
  auto* pulse = static_cast<PulseTimer*>(timer);
  // The timer fires once and its id is then spent. Forgetting it first keeps Disconnect or the
  // next pulse from removing a timer by a stale id.
  pulse->id = -1;
  pulse->driver->CompletePulse(pulse->axis);
}

void CcdsimDriver::OnNotify(int fd, void* self) {
  char bytes[64];
  // Drains before the events are taken. An event queued after the drain leaves its byte in the
  // pipe and causes another call; draining afterwards could swallow that byte and leave the event
  // waiting. Many bytes collapse into one pass.
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  static_cast<CcdsimDriver*>(self)->HandleEvents();
}

void CcdsimDriver::HandleEvents() {
  // Works on a batch of its own, so handlers are free to call back into the worker, even to
  // disconnect it.
  std::vector<WorkerEvent> events = worker_.TakeEvents();
  for (WorkerEvent& event : events) HandleEvent(event);
}

void CcdsimDriver::HandleEvent(WorkerEvent& event) {
  // Exposure events count only if they belong to the exposure now running. Guide, run option and
  // module loss events do not depend on it.
  const bool current = InExposure && event.exposure == exposureId_;
  switch (event.kind) {
    case WorkerEvent::Kind::ExposureLeft:
      if (current) PrimaryCCD.setExposureLeft(event.secondsLeft);
      break;
    case WorkerEvent::Kind::ReadoutPercent:
      if (current) ShowProgress(event.percent, IPS_BUSY);
      break;
    case WorkerEvent::Kind::FrameReady: {
      if (!current) {  // aborted or replaced meanwhile
        worker_.Recycle(std::move(event.pixels));
        break;
      }
      // Cleared before ExposureComplete, which can lead to the next frame of a fast series:
      // StartExposure would otherwise abort it as still running, and clearing afterwards would
      // wipe the new frame's flag.
      InExposure = false;
      const size_t bytes = event.pixels.size() * sizeof(uint16_t);
      // Guards the copy below on both sides: no pixels at all, or more bytes than the base class's
      // buffer holds.
      if (event.pixels.empty() || bytes > static_cast<size_t>(PrimaryCCD.getFrameBufferSize())) {
        LOG_ERROR("The module gave no frame buffer to read.");
        PrimaryCCD.setExposureFailed();
        break;
      }
      {
        // The base class writes the last frame out on a thread of its own.
        const std::lock_guard<std::mutex> guard(ccdBufferLock);
        std::memcpy(PrimaryCCD.getFrameBuffer(), event.pixels.data(), bytes);
      }
      // Hands the storage back for reuse, so it must follow the copy; event.pixels is not to be
      // read after this.
      worker_.Recycle(std::move(event.pixels));
      ShowProgress(100, IPS_OK);
      ExposureComplete(&PrimaryCCD);
      break;
    }
    case WorkerEvent::Kind::ExposureRefused: {
      if (!current) break;
      InExposure = false;
      LOGF_ERROR("StartExposure refused the %dx%d subframe at (%d, %d): %s", PrimaryCCD.getSubW(),
                 PrimaryCCD.getSubH(), PrimaryCCD.getSubX(), PrimaryCCD.getSubY(),
                 ccdhost::ResultName(event.code).c_str());
      // The refusal concerns the frame settings, so CCD_FRAME shows the alert too, besides the
      // failed exposure.
      if (event.code == ErrBadSubframe) {
        if (INumberVectorProperty* frame = getNumber("CCD_FRAME")) {
          frame->s = IPS_ALERT;
          IDSetNumber(frame, nullptr);
        }
      }
      PrimaryCCD.setExposureFailed();
      break;
    }
    case WorkerEvent::Kind::ReadoutFailed:
      if (!current) break;
      InExposure = false;
      LOGF_ERROR("The frame failed: %s", event.reason.c_str());
      // Keeps the percentage at which the readout stopped and changes only the state.
      ShowProgress(progressN_[0].value, IPS_ALERT);
      PrimaryCCD.setExposureFailed();
      break;
    case WorkerEvent::Kind::GuideMoved: {
      PulseTimer& pulse = pulses_[event.axis == GuideAxis::NorthSouth ? 0 : 1];
      // No timer is started for a failed move, so the property is set to alert here; otherwise it
      // would stay busy.
      if (event.code != ResultOk) {
        LOGF_ERROR("GuideMove failed: %s", ccdhost::ResultName(event.code).c_str());
        ClearPulseValues(event.axis);
        if (INumberVectorProperty* property = getNumber(PulseProperty(event.axis))) {
          property->s = IPS_ALERT;
          IDSetNumber(property, nullptr);
        }
        break;
      }
      // Busy for the pulse's length, counted from the move.
      if (pulse.id >= 0) IERmTimer(pulse.id);
      // A new pulse on an axis replaces the old timer, giving one completion for both. The timer
      // takes an int, so a length above 2147483647 ms is cut to that instead of turning negative.
      pulse.id = IEAddTimer(static_cast<int>(std::min<uint32_t>(event.pulseMs, std::numeric_limits<int>::max())),
                            &CcdsimDriver::OnPulseTimer, &pulse);
      break;
    }
    case WorkerEvent::Kind::RunOptionsFailed:
      LOGF_ERROR("SetRunOptions failed: %s", ccdhost::ResultName(event.code).c_str());
      break;
    case WorkerEvent::Kind::ModuleLost:
      LoseModule(event.reason);
      break;
  }
}

void CcdsimDriver::LoseModule(const std::string& reason) {
  // Nothing is left to undo once the camera is disconnected, so a loss reported late or twice is
  // ignored.
  if (!isConnected()) return;
  LOGF_ERROR("The camera module failed: %s. The camera is disconnected; connecting again starts the module anew.",
             reason.c_str());
  // Has to come before Disconnect, which clears InExposure without a word: the client would never
  // learn that its exposure failed.
  if (InExposure) {
    InExposure = false;
    PrimaryCCD.setExposureFailed();
  }
  if (progressNP_.s == IPS_BUSY) ShowProgress(progressN_[0].value, IPS_ALERT);
  // A pulse the module took will not be answered.
  for (const PulseTimer& pulse : pulses_) {
    INumberVectorProperty* property = getNumber(PulseProperty(pulse.axis));
    if (property != nullptr && property->s == IPS_BUSY) {
      ClearPulseValues(pulse.axis);
      property->s = IPS_ALERT;
      IDSetNumber(property, nullptr);
    }
  }
  Disconnect();
  setConnected(false, IPS_ALERT);
  // With the connected flag already down, this withdraws the properties that exist only while
  // connected.
  updateProperties();
}

bool CcdsimDriver::CheckNumbers(const char* name, const double values[], char* names[], int n) {
  INumberVectorProperty* property = getNumber(name);
  // A property or member this driver does not know is no reason to refuse here; the caller's usual
  // handling decides about it.
  if (property == nullptr) return true;
  for (int i = 0; i < n; ++i) {
    const INumber* number = IUFindNumber(property, names[i]);
    if (number == nullptr) continue;
    const double value = values[i];
    char why[96] = "not a finite number";
    bool usable = std::isfinite(value);
    // A range of min == max is no range at all in INDI.
    if (usable && number->min < number->max && (value < number->min || value > number->max)) {
      std::snprintf(why, sizeof why, "outside %g to %g", number->min, number->max);
      usable = false;
    }
    if (!usable) {
      LOGF_ERROR("%s.%s = %g refused: %s.", name, number->name, value, why);
      property->s = IPS_ALERT;
      IDSetNumber(property, nullptr);
      // One bad member refuses the whole update, as ISNewNumber then returns before anything is
      // stored. A guide rate of 1500, for instance, is refused as "outside 0 to 1000".
      return false;
    }
  }
  return true;
}

bool CcdsimDriver::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, modulePathTP_.name) == 0) {
    if (isConnected()) {
      // A config load while connected sends the loaded path again: no change.
      for (int i = 0; i < n; ++i) {
        if (std::strcmp(names[i], modulePathT_[0].name) == 0 && std::strcmp(texts[i], modulePathT_[0].text) == 0) {
          modulePathTP_.s = IPS_OK;
          IDSetText(&modulePathTP_, nullptr);
          return true;
        }
      }
      LOG_ERROR("Disconnect before changing the camera module.");
      modulePathTP_.s = IPS_ALERT;
      IDSetText(&modulePathTP_, nullptr);
      return false;
    }
    // The text is stored before the load, so a path that fails stays visible and is the one
    // Connect tries again.
    IUUpdateText(&modulePathTP_, texts, names, n);
    return LoadModule(modulePathT_[0].text);
  }
  return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool CcdsimDriver::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
    if (std::strcmp(name, readoutSP_.name) == 0) {
      if (IUUpdateSwitch(&readoutSP_, states, names, n) < 0) return false;
      readoutSP_.s = IPS_OK;
      IDSetSwitch(&readoutSP_, nullptr);
      return true;
    }
    if (connectOptions_.Owns(name)) {
      // Compared by value before and after, so that re-sending the same choice while connected, as
      // a config load does, logs no message.
      const ConnectOptionValues before = ChosenConnectOptions();
      const bool ok = connectOptions_.Update(name, states, names, n);
      const ConnectOptionValues after = ChosenConnectOptions();
      const bool changed = before.noise != after.noise || before.guideErrors != after.guideErrors;
      if (ok && changed && isConnected()) LOG_INFO("Connect options apply at the next connection.");
      return ok;
    }
    if (runOptions_.Owns(name)) {
      if (!runOptions_.Update(name, states, names, n)) return false;
      // Recorded even when disconnected: Connect then passes the choice along. When connected, it
      // is sent to the worker right away.
      runOptionsChosen_ = true;
      if (worker_.connected()) {
        worker_.SetRunOptions(RunOptionValues{static_cast<int16_t>(runOptions_.Value(0))});
      }
      return true;
    }
  }
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool CcdsimDriver::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
  // Before the base class and before our own: NaN passes every range comparison,
  // and an out-of-range pulse or subframe would wrap when converted.
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && !CheckNumbers(name, values, names, n)) return false;
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, guideRateNP_.name) == 0) {
    if (IUUpdateNumber(&guideRateNP_, values, names, n) < 0) return false;
    guideRateNP_.s = IPS_OK;
    IDSetNumber(&guideRateNP_, nullptr);
    return true;
  }
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool CcdsimDriver::saveConfigItems(FILE* fp) {
  INDI::CCD::saveConfigItems(fp);
  IUSaveConfigText(fp, &modulePathTP_);
  IUSaveConfigSwitch(fp, &readoutSP_);
  IUSaveConfigNumber(fp, &guideRateNP_);
  // The option tables are saved under the names the module gave them, and LoadModule asks for them
  // by those names once a module has been described.
  connectOptions_.Save(fp);
  runOptions_.Save(fp);
  return true;
}

}  // namespace ccdindi
