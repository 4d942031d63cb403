// The camera behind the Alpaca members: connection, exposure state, image,
// guide pulses and the module's options, over the shared worker. Any thread
// may call it; none of these calls reaches the module. Loading the module and
// connecting run on the device's own control thread, exposures on the worker.
#ifndef CCDSIM_ALPACA_DEVICE_CAMERA_DEVICE_H
#define CCDSIM_ALPACA_DEVICE_CAMERA_DEVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/device/frame.h"
#include "engine/module_worker.h"
#include "loader/description_info.h"
#include "loader/module_loader.h"

namespace ccdalpaca {

// Alpaca error numbers.
enum : int32_t {
  kNotImplemented = 0x400,
  kInvalidValue = 0x401,
  kNotConnected = 0x407,
  kInvalidOperation = 0x40B,
  kActionNotImplemented = 0x40C,
  kDriverError = 0x500,
};

struct Outcome {
  int32_t error = 0;
  std::string message;
  static Outcome Ok() { return {}; }
  bool ok() const noexcept { return error == 0; }
};

// What the camera takes: the interface times exposures in uint32_t hundredths
// of a second, and a pulse is at most what INDI's guider takes, as in the INDI driver.
inline constexpr double kExposureTickS = 0.01;
inline constexpr double kMaxExposureS = 4294967295 * kExposureTickS;
inline constexpr int32_t kMaxPulseMs = 60000;

// Alpaca's CameraState values.
enum class CameraState : int32_t { Idle = 0, Exposing = 2, Reading = 3, Error = 5 };

enum class GuideDirection : int32_t { North = 0, South = 1, East = 2, West = 3 };

struct CameraStatus {
  CameraState state = CameraState::Idle;
  bool imageReady = false;
  bool pulseGuiding = false;
  int32_t percent = 0;
};

struct SensorGeometry {
  int32_t width = 0, height = 0;
  double pixelWidth = 0, pixelHeight = 0;
};

struct Subframe {
  int32_t startX = 0, startY = 0, numX = 0, numY = 0;
};

// One option of the module's description with the choice picked for it.
struct OptionState {
  std::string name;
  std::vector<std::string> labels;  // display order
  std::vector<int32_t> values;      // what each label sends
  size_t chosen = 0;
  bool run = false;  // a run option: sent only once picked
  bool picked = false;
};

class CameraDevice {
 public:
  using Clock = std::chrono::steady_clock;

  // `modulePath` empty: the default module. `unitsPerMs`: guide units per
  // millisecond of pulse.
  CameraDevice(std::string modulePath, double unitsPerMs);
  ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  // Loads the module and reads its description, on the control thread.
  Outcome Load();
  // Aborts any exposure and disconnects: Close and DeletePlugIn on the worker.
  void Shutdown();

  // Connect: returns once the module is loaded (an error names the path and
  // the reason); the connection itself completes while Connecting is true.
  // `wait` makes it synchronous, as PUT Connected=true is.
  Outcome Connect(bool wait);
  void Disconnect(bool wait);
  bool connected() const;
  bool connecting() const;

  // Module identity and options. Choices apply at the next connect.
  std::string modulePath() const;
  std::string loadError() const;  // empty when loaded
  std::string cameraName() const;
  std::string modelName() const;
  std::vector<OptionState> Options() const;
  // `name` and `label` match ignoring ASCII case; the error lists what exists.
  Outcome ChooseOption(const std::string& name, const std::string& label);

  // The camera members; all return kNotConnected while disconnected.
  Outcome Geometry(SensorGeometry& geometry) const;
  Outcome GetSubframe(Subframe& subframe) const;
  Outcome SetStartX(int32_t value);
  Outcome SetStartY(int32_t value);
  Outcome SetNumX(int32_t value);
  Outcome SetNumY(int32_t value);
  Outcome GetReadoutMode(int32_t& mode) const;
  Outcome SetReadoutMode(int32_t mode);
  Outcome Status(CameraStatus& status) const;
  Outcome StartExposure(double seconds, bool light);
  Outcome AbortExposure();
  Outcome LastExposure(double& seconds, std::string& startUtc) const;
  // The frame of the last exposure; shared, never changed once made.
  Outcome Image(std::shared_ptr<const Frame>& frame) const;
  Outcome PulseGuide(GuideDirection direction, int32_t ms);

 private:
  struct Exposure {
    uint64_t id = 0;
    double seconds = 0;
    Clock::time_point start{};
    std::chrono::system_clock::time_point startUtc{};
  };
  struct Pulse {
    bool waiting = false;  // sent, not yet moved
    Clock::time_point end{};
  };

  void Post(std::function<void()> task);
  void ControlLoop();
  Outcome LoadOnControl();
  void ConnectOnControl(std::shared_ptr<std::promise<Outcome>> loaded, std::shared_ptr<std::promise<Outcome>> done);
  void DisconnectOnControl();
  void HandleEvents();
  void EndExposing();  // under mutex_
  Outcome CheckConnected() const;

  const std::string requestedPath_;
  const double unitsPerMs_;

  // The control thread's own.
  bool described_ = false;  // the module's description read, in a module host process
  ccdengine::ModuleWorker worker_;

  std::mutex controlMutex_;
  std::condition_variable controlWake_;
  std::deque<std::function<void()>> tasks_;
  bool eventsPending_ = false;
  bool controlStop_ = false;
  std::thread control_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string modulePath_;
  std::string loadError_;
  ccdhost::DescriptionInfo description_;
  std::vector<OptionState> options_;
  bool connected_ = false;
  int transitions_ = 0;  // connects and disconnects posted, not yet done
  SensorGeometry sensor_{};
  Subframe subframe_{};
  ccdengine::Readout readout_ = ccdengine::Readout::Simulated;
  CameraState state_ = CameraState::Idle;
  std::string failure_;  // why the state is Error
  std::string lost_;     // why the module's process was lost, until the next Connect or Disconnect
  uint64_t nextId_ = 0;
  Exposure current_{};
  std::optional<Exposure> last_;
  int32_t readPercent_ = 0;
  std::shared_ptr<const Frame> frame_;
  Pulse pulses_[2];
};

}  // namespace ccdalpaca

#endif
