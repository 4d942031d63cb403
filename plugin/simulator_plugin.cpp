// CSimulatorPlugIn: reads the clock once per call, skips writes through null
// out-pointers, and delegates everything else.
#include "plugin/simulator_plugin.h"

#include <iterator>

#include "camera/connection.h"
#include "camera/exposure.h"
#include "imaging/readout.h"
#include "imaging/star_field.h"
#include "plugin/description.h"
#include "runtime/random.h"
#include "runtime/time_base.h"

namespace ccdsim {
namespace {

// A host that passes null for an answer it does not want must not crash.
template <typename T, typename V>
void Put(T* out, V value) noexcept {
  // The value is converted to the type behind the pointer, so one helper serves int16_t, int32_t
  // and double answers. Nothing checks the range: a value passed here must fit the narrower type,
  // as the 1s and 101 below do.
  if (out != nullptr) *out = static_cast<T>(value);
}

// Fixed answers of the simulated camera.
constexpr int32_t kCapabilityInts[] = {kSensorWidth, kSensorHeight, 1, 1};
// Matched by position with the flag pointers e to i of GetCapabilities: e and h get 0, while f, g
// and i get 1. Reordering the entries changes the answers.
constexpr int16_t kCapabilityFlags[] = {0, 1, 1, 0, 1};
constexpr int32_t kCoolerStatusA = 1;
constexpr double kCoolerStatusB = 0.0;
constexpr double kCoolerStatusC = 0.0;
constexpr int16_t kCoolerStatusD = 101;

}  // namespace

// A host may delete the object with or without calling Close first, so CloseCamera also meets a
// camera that is closed already.
CSimulatorPlugIn::~CSimulatorPlugIn() { CloseCamera(camera_); }

void CSimulatorPlugIn::GetDescription(CameraDescription* description, int16_t* flagA,
                                      int16_t* flagB, int16_t* flagC) noexcept {
  // ccdsim sets all three flags.
  Put(flagA, 1);
  Put(flagB, 1);
  Put(flagC, 1);
  // FillDescription takes a reference, so null has to be stopped here. The flags are written even
  // when the host passes no record.
  if (description != nullptr) FillDescription(*description);
}

int32_t CSimulatorPlugIn::Open(int32_t, const ConnectOptionValues* values) noexcept {
  // No record: the first choice of each table's values, all off.
  const ConnectOptionValues options = values != nullptr ? *values : ConnectOptionValues{0, 0};
  // The two values go in as plain arguments, so the host's record is not needed once this call
  // returns.
  return OpenCamera(camera_, options.noise, options.guideErrors);
}

void CSimulatorPlugIn::Close() noexcept { CloseCamera(camera_); }

void CSimulatorPlugIn::GetSensorSize(int32_t* width, int32_t* height) noexcept {
  Put(width, kSensorWidth);
  Put(height, kSensorHeight);
}

void CSimulatorPlugIn::GetSubframe(int32_t* x, int32_t* y, int32_t* width, int32_t* height) noexcept {
  Put(x, camera_.subframeX);
  Put(y, camera_.subframeY);
  Put(width, camera_.subframeWidth);
  Put(height, camera_.subframeHeight);
}

int16_t CSimulatorPlugIn::GetPixelSize(double* width, double* height, int16_t binned) noexcept {
  const double w = binned != 0 ? kPixelSizeUm * camera_.binX : kPixelSizeUm;
  const double h = binned != 0 ? kPixelSizeUm * camera_.binY : kPixelSizeUm;
  Put(width, w);
  Put(height, h);
  return 1;
}

// This is the state's own pointer, not a copy: later readout steps change the pixels the host sees
// through it.
uint16_t* CSimulatorPlugIn::GetImageBuffer() noexcept { return camera_.frameBuffer; }

int32_t CSimulatorPlugIn::StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width,
                                        int32_t height, int32_t binX, int32_t binY, int16_t light,
                                        int32_t, int32_t) noexcept {
  const ExposureRequest request{duration, x, y, width, height, binX, binY, light};
  // The qualifier is needed: inside the class the bare name finds the member function, which hides
  // the free one. The clock is read here and passed in, so the whole call works with a single
  // time.
  return ccdsim::StartExposure(camera_, request, ElapsedMs());
}

void CSimulatorPlugIn::AbortExposure() noexcept { ccdsim::AbortExposure(camera_); }

int32_t CSimulatorPlugIn::ReadImage(int16_t* done, int32_t* percent) noexcept {
  // The step draws its random numbers from this local copy of the thread's state. Without the
  // write-back below, the next step on this thread would start from the same state and repeat the
  // sequence.
  uint32_t state = ThreadRandomState();
  const ReadoutReport report = ReadImageStep(camera_, noise_, ElapsedMs(), state);
  SetThreadRandomState(state);
  Put(done, report.done);
  Put(percent, report.percent);
  return report.result;
}

// No cooler to drive: every request is accepted, NaN set points included.
int16_t CSimulatorPlugIn::SetCooler(int16_t, int16_t, double) noexcept { return 1; }

int32_t CSimulatorPlugIn::GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept {
  Put(a, kCoolerStatusA);
  Put(b, kCoolerStatusB);
  Put(c, kCoolerStatusC);
  Put(d, kCoolerStatusD);
  return ResultOk;
}

void CSimulatorPlugIn::GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e,
                                       int16_t* f, int16_t* g, int16_t* h, int16_t* i) noexcept {
  int32_t* ints[] = {a, b, c, d};
  int16_t* flags[] = {e, f, g, h, i};
  // The pointer arrays set the loop bounds, so each table needs at least as many entries as there
  // are pointers: four integers and five flags.
  for (size_t k = 0; k < std::size(ints); ++k) Put(ints[k], kCapabilityInts[k]);
  for (size_t k = 0; k < std::size(flags); ++k) Put(flags[k], kCapabilityFlags[k]);
}

void CSimulatorPlugIn::GetStatus(int32_t* status, int16_t* shutterOpen) noexcept {
  // The poll itself moves an exposure from one phase to the next, so it must run even if both
  // out-pointers are null.
  const StatusReport report = PollStatus(camera_, ElapsedMs());
  Put(status, report.status);
  Put(shutterOpen, report.shutterOpen);
}

int32_t CSimulatorPlugIn::GuideMove(int32_t amountX, int32_t amountY) noexcept {
  ApplyGuideMove(camera_.driftX, camera_.driftY, amountX, amountY);
  return ResultOk;
}

int16_t CSimulatorPlugIn::QueryAlwaysTrue() noexcept { return 1; }

int32_t CSimulatorPlugIn::SetRunOptions(const RunOptionValues* values) noexcept {
  // Null hands the current setting back in, so it stays as it is and the host still learns whether
  // the camera is open. Open differs: there null means zeros.
  return ccdsim::SetRunOptions(camera_, values != nullptr ? values->delay : camera_.delayOn);
}

void CSimulatorPlugIn::NoOperation() noexcept {}

// 500 ms when "Delay" is on, nothing otherwise.
int32_t CSimulatorPlugIn::WaitDelay(int32_t) noexcept {
  ccdsim::WaitDelay(camera_);
  return ResultOk;
}

int16_t CSimulatorPlugIn::QueryAlwaysFalse() noexcept { return 0; }

}  // namespace ccdsim
