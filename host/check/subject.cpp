// Timed, attributed calls into the module under test.
#include "host/check/subject.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "host/check/child_process.h"
#include "loader/module_loader.h"

namespace ccdcheck {
namespace {

// Out-parameter fills, first and second (see Camera::Poll).
constexpr int32_t kStatusFills[] = {INT32_MIN, INT32_MAX};
constexpr int16_t kFlagFills[] = {INT16_MIN, INT16_MAX};
// Each pair holds the two extremes of its type, so an answer can equal at most one of them.
// PollWith and ReadWith pick the entry by index, which must be 0 or 1.
constexpr int32_t kPercentFills[] = {INT32_MIN, INT32_MAX};

}  // namespace

// An unlisted positive value is refused as well as an unlisted negative one, because the code is
// compared with four constants and not tested by sign.
bool DefinedCode(int32_t code) noexcept {
  return code == ResultOk || code == ErrOutOfMemory || code == ErrBadSubframe || code == ErrNotOpen;
}

// Returns silently on the first match. The text of allowed names is built just for a failure.
void ExpectCode(Probe& probe, const std::string& operation, int32_t code, std::initializer_list<int32_t> allowed,
                const std::string& when) {
  for (int32_t a : allowed) {
    if (code == a) return;
  }
  std::string names;
  size_t i = 0;
  for (int32_t a : allowed) {
    // The separator depends on the position: with three allowed codes the second gets ", " and the
    // third " or ", giving "A, B or C". With two, the second is also the last and gives "A or B".
    names += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + ccdhost::ResultName(a);
    ++i;
  }
  probe.Fail(Str(operation, when.empty() ? "" : " " + when, " answered ", ccdhost::ResultName(code),
                 "; the header allows ", names));
}

// Any nonzero light counts as a light exposure. The duration is divided by 100.0 to turn
// hundredths into seconds, so 10 becomes 0.1, and binning is mentioned only when a side differs
// from 1.
std::string Describe(const Exposure& e) {
  std::string text = Str(e.light != 0 ? "light " : "dark ", Seconds(e.duration / 100.0),
                         " exposure of ", e.width, " x ", e.height, " at (", e.x, ", ", e.y, ")");
  if (e.binX != 1 || e.binY != 1) text += Str(" binned ", e.binX, " x ", e.binY);
  return text;
}

// The fields left out keep their defaults from Exposure: origin (0, 0) and 1 x 1 binning. A new
// field there needs a default that suits a full frame.
Exposure FullFrame(const Sensor& sensor, uint32_t duration, int16_t light) {
  return {.duration = duration, .width = sensor.width, .height = sensor.height, .light = light};
}

// An option index outside the record is ignored, so a table index can be passed in without a check
// by the caller.
void ConnectValues::Set(int option, int32_t value) noexcept {
  if (option < 0 || option >= kMaxConnectOptions) return;
  unsigned char* slot = bytes_ + 4 * option;
  // Clears the whole slot first: option 0 fills two of its four bytes, and the other two would
  // otherwise keep whatever was there before.
  std::memset(slot, 0, 4);
  if (option == 0) {
    const auto narrow = static_cast<int16_t>(value);
    std::memcpy(slot, &narrow, sizeof narrow);
  } else {
    std::memcpy(slot, &value, sizeof value);
  }
}

const ConnectOptionValues* ConnectValues::record() const noexcept {
  // The bytes are viewed in place, not copied, so the pointer is good only as long as this object
  // lives. The 8-byte alignment of bytes_ is what lets it stand in for the record.
  return reinterpret_cast<const ConnectOptionValues*>(bytes_);
}

// Slots are two bytes wide, so option 3 starts at byte 6. A value beyond 16 bits is cut to its low
// half: 70000 is stored as 4464.
void RunValues::Set(int option, int32_t value) noexcept {
  if (option < 0 || option >= kMaxRunOptions) return;
  const auto narrow = static_cast<int16_t>(value);
  std::memcpy(bytes_ + 2 * option, &narrow, sizeof narrow);
}

const RunOptionValues* RunValues::record() const noexcept {
  return reinterpret_cast<const RunOptionValues*>(bytes_);
}

// The load runs through the Probe like any other call into the module. The caller owns the result
// and must keep it until its Camera objects are gone, since they call DeletePlugIn through a
// pointer taken from it.
std::unique_ptr<ccdhost::LoadedModule> LoadOrSkip(Probe& probe) {
  auto module = probe.Call(kLoadCall, CallKind::kCall, [&] {
    return std::make_unique<ccdhost::LoadedModule>(probe.context().modulePath);
  });
  if (!module->ok()) probe.Skip("the module does not load: " + module->error());
  return module;
}

Camera::Camera(Probe& probe, const ccdhost::LoadedModule& module)
    : probe_(probe), deletePlugIn_(module.deletePlugIn()), camera_(nullptr) {
  const NewPlugInFn newPlugIn = module.newPlugIn();
  // The pointer is assigned in the body and not in the initializer list, so that the call goes
  // through probe_ and a null answer can be reported.
  camera_ = probe_.Call("NewPlugIn", CallKind::kCall, [&] { return newPlugIn(); });
  if (camera_ == nullptr) probe_.Fail("NewPlugIn returned null");
}

Camera::~Camera() noexcept(false) { Delete(); }

void Camera::Delete() {
  if (camera_ == nullptr) return;
  CTelvoCCDPlugIn* doomed = camera_;
  // Cleared before the call: if DeletePlugIn fails the check and unwinds, the destructor finds
  // null and does not delete the object a second time. This also makes a repeated Delete harmless.
  camera_ = nullptr;
  probe_.Call("DeletePlugIn", CallKind::kCall, [&] { deletePlugIn_(doomed); });
}

int32_t Camera::Open(const ConnectValues& values) {
  return probe_.Call("Open", CallKind::kCall, [&] { return camera_->Open(0, values.record()); });
}

// The result code is checked first, because the buffer and the subframe are judged only for an
// Open that succeeded.
void Camera::OpenOrFail(const ConnectValues& values) {
  const int32_t result = Open(values);
  if (result != ResultOk) probe_.Fail("Open answered " + ccdhost::ResultName(result));
  if (Buffer() == nullptr) probe_.Fail("GetImageBuffer is null after a successful Open");
  if (const Subframe s = GetSubframe(); s.x != 0 || s.y != 0 || s.width != 0 || s.height != 0) {
    probe_.Fail(Str("after Open GetSubframe reports ", s.width, " x ", s.height, " at (", s.x, ", ", s.y,
                    "); the header promises zeros after Open"));
  }
}

void Camera::Close() {
  probe_.Call("Close", CallKind::kCall, [&] { camera_->Close(); });
  if (Buffer() != nullptr) probe_.Fail("GetImageBuffer is not null after Close");
}

uint16_t* Camera::Buffer() {
  return probe_.Call("GetImageBuffer", CallKind::kCall, [&] { return camera_->GetImageBuffer(); });
}

Sensor Camera::SensorOrFail() {
  // Neither side may be -1, so a size the module leaves unwritten fails the test for positive
  // sides below.
  Sensor s{-1, -1};
  probe_.Call("GetSensorSize", CallKind::kCall, [&] { camera_->GetSensorSize(&s.width, &s.height); });
  if (s.width <= 0 || s.height <= 0) {
    probe_.Fail(Str("GetSensorSize reported ", s.width, " x ", s.height, "; both must be positive"));
  }
  // Subframe pixel counts are 32-bit in the interface.
  if (s.pixels() > INT32_MAX) {
    probe_.Fail(Str("GetSensorSize reported ", s.width, " x ", s.height,
                    ", more pixels than a 32-bit count holds"));
  }
  // Remembered only after the checks above, so the reference for later calls is a plausible size.
  // On the first call the comparison below is of the answer with itself.
  if (!sensor_) sensor_ = s;
  if (sensor_->width != s.width || sensor_->height != s.height) {
    probe_.Fail(Str("GetSensorSize reported ", sensor_->width, " x ", sensor_->height, " first and ", s.width, " x ",
                    s.height, " now; the sensor size is fixed for the object's life"));
  }
  return s;
}

int32_t Camera::Start(const Exposure& e) {
  return probe_.Call("StartExposure", CallKind::kCall, [&] {
    return camera_->StartExposure(e.duration, e.x, e.y, e.width, e.height, e.binX, e.binY, e.light,
                                  0, 0);
  });
}

void Camera::Abort() {
  probe_.Call("AbortExposure", CallKind::kCall, [&] { camera_->AbortExposure(); });
}

StatusAnswer Camera::PollWith(size_t fill) {
  StatusAnswer a{kStatusFills[fill], kFlagFills[fill]};
  // Polls are passed to the Probe under a kind of their own, apart from the ordinary calls.
  probe_.Call("GetStatus", CallKind::kPoll, [&] { camera_->GetStatus(&a.status, &a.shutter); });
  return a;
}

StatusAnswer Camera::Poll() {
  StatusAnswer a = PollWith(0);
  // One suspicious answer is enough to ask again, and the second call replaces both. A status of
  // INT32_MIN that was really written comes back the same, differs from the second fill and is
  // then refused as undefined, not as unwritten.
  if (a.status == kStatusFills[0] || a.shutter == kFlagFills[0]) {
    a = PollWith(1);
    if (a.status == kStatusFills[1]) probe_.Fail("GetStatus left the status unwritten");
    if (a.shutter == kFlagFills[1]) probe_.Fail("GetStatus left the shutter flag unwritten");
  }
  if (a.status != StatusExposing && a.status != StatusReading && a.status != StatusIdle) {
    probe_.Fail(Str("GetStatus reported status ", a.status,
                    "; only 5 (reading), 6 (exposing) and 7 (idle) are defined"));
  }
  if (a.shutter != 0 && a.shutter != 1) {
    probe_.Fail(Str("GetStatus reported the shutter flag ", a.shutter, " while ",
                    a.status == StatusExposing ? "exposing" : a.status == StatusReading ? "reading" : "idle",
                    "; the flag is 0 or 1"));
  }
  return a;
}

// The result starts at 0 and is replaced by the return value; done and percent start at the chosen
// fill, so an untouched one can be recognized.
ReadAnswer Camera::ReadWith(size_t fill) {
  ReadAnswer a{0, kFlagFills[fill], kPercentFills[fill]};
  a.result = probe_.Call("ReadImage", CallKind::kCall, [&] { return camera_->ReadImage(&a.done, &a.percent); });
  return a;
}

ReadAnswer Camera::Read() {
  ReadAnswer a = ReadWith(0);
  // Answers that come with an error code need not be written.
  if (a.result < 0 || (a.done != kFlagFills[0] && a.percent != kPercentFills[0])) return a;
  // This is a second real ReadImage, which may move the readout on, so a caller that counts calls
  // has to add `calls` and not 1. Unlike Poll, an unwritten answer does not fail the check here
  // but is handed back in doneWritten and percentWritten.
  a = ReadWith(1);
  a.calls = 2;
  // If the repeat answers with an error code, both flags stay true, since nothing had to be
  // written.
  if (a.result >= 0) {
    a.doneWritten = a.done != kFlagFills[1];
    a.percentWritten = a.percent != kPercentFills[1];
  }
  return a;
}

Subframe Camera::GetSubframe() {
  // The fill is nonzero so that a field left unwritten cannot pass for the zeros OpenOrFail looks
  // for.
  Subframe s{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  probe_.Call("GetSubframe", CallKind::kCall,
              [&] { camera_->GetSubframe(&s.x, &s.y, &s.width, &s.height); });
  return s;
}

int32_t Camera::SetRunOptions(const RunValues& values) {
  return probe_.Call("SetRunOptions", CallKind::kCall,
                     [&] { return camera_->SetRunOptions(values.record()); });
}

int32_t Camera::WaitDelay(int32_t reserved) {
  return probe_.Call("WaitDelay", CallKind::kDelay, [&] { return camera_->WaitDelay(reserved); });
}

PixelSizeAnswer Camera::PixelSize(int16_t binned) {
  // NaN compares unequal to every number, itself included, so a size left unwritten cannot match
  // an expected one.
  PixelSizeAnswer a{std::nan(""), std::nan(""), 0};
  a.result = probe_.Call("GetPixelSize", CallKind::kCall,
                         [&] { return camera_->GetPixelSize(&a.width, &a.height, binned); });
  return a;
}

void Camera::GetDescription(CameraDescription* record) {
  // Neither 0 nor 1, so an unwritten flag shows too.
  int16_t flags[3] = {INT16_MIN, INT16_MIN, INT16_MIN};
  probe_.Call("GetDescription", CallKind::kCall,
              [&] { camera_->GetDescription(record, &flags[0], &flags[1], &flags[2]); });
  for (int i = 0; i < 3; ++i) {
    if (flags[i] == 0 || flags[i] == 1) continue;
    const char name = "ABC"[i];
    // INT16_MIN is the fill, so finding it is worded as unwritten; any other value, such as -1, is
    // quoted as the module wrote it.
    const std::string what = flags[i] == INT16_MIN ? Str("left flag", name, " unwritten")
                                                   : Str("wrote ", flags[i], " through flag", name);
    probe_.Fail("GetDescription " + what + "; it writes 0 or 1 through each flag");
  }
}

ConnectValues OptionTables::FirstConnectChoices() const {
  ConnectValues values;
  for (size_t i = 0; i < connect.size(); ++i) {
    // An option that declares no choices is passed over and its slot stays zero. The index in the
    // table is the option number, so the slots after it do not shift.
    if (!connect[i].empty()) values.Set(static_cast<int>(i), connect[i].front());
  }
  return values;
}

RunValues OptionTables::FirstRunChoices() const {
  RunValues values;
  for (size_t i = 0; i < run.size(); ++i) {
    // As for the connect choices, an option without choices leaves its slot zero.
    if (!run[i].empty()) values.Set(static_cast<int>(i), run[i].front());
  }
  return values;
}

namespace {

std::vector<std::vector<int32_t>> Table(const CameraOption* options, int32_t count, int32_t capacity) {
  std::vector<std::vector<int32_t>> table;
  // The count comes from the module, so it is clamped before it is used as a loop bound: -3 gives
  // an empty table, and a count above the capacity stops at the end of the array.
  const int32_t n = std::clamp(count, 0, capacity);
  for (int32_t i = 0; i < n; ++i) {
    std::vector<int32_t> values;
    const int32_t choices = std::clamp(options[i].choiceCount, 0, int32_t{kMaxOptionChoices});
    for (int32_t j = 0; j < choices; ++j) values.push_back(options[i].choices[j].value);
    // Added even when the list is empty, which keeps each row at the index of its option.
    table.push_back(std::move(values));
  }
  return table;
}

}  // namespace

size_t TextLength(const char* text, size_t width) {
  // The search stops after `width` bytes, so a field filled to its last byte is not read past its
  // end.
  const void* end = std::memchr(text, '\0', width);
  return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : width;
}

std::string FieldText(const char* text, size_t width) { return std::string(text, TextLength(text, width)); }

std::unique_ptr<CameraDescription> DescriptionOf(Camera& camera) {
  auto record = std::make_unique<CameraDescription>();
  // Counts the module does not write then read as 0, which TablesOf turns into empty tables.
  std::memset(record.get(), 0, sizeof *record);
  camera.GetDescription(record.get());
  return record;
}

OptionTables TablesOf(const CameraDescription& record) {
  OptionTables tables;
  tables.connect = Table(record.connectOptions, record.connectOptionCount, kMaxConnectOptions);
  tables.run = Table(record.runOptions, record.runOptionCount, kMaxRunOptions);
  return tables;
}

// The record is a temporary that lasts until the end of this statement; the tables hold copies of
// the values, so they outlast it.
OptionTables ReadOptionTables(Camera& camera) { return TablesOf(*DescriptionOf(camera)); }

}  // namespace ccdcheck
