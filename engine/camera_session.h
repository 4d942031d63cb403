// The camera object of one connection and every call made to it: exposures,
// readouts, guide moves and run options, driven by commands and polls, with
// what happened posted to an output. Knows nothing of threads or processes:
// the module host process runs it, one command or poll at a time.
#ifndef CCDSIM_ENGINE_CAMERA_SESSION_H
#define CCDSIM_ENGINE_CAMERA_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/module_worker.h"
#include "loader/call_limits.h"
#include "loader/module_loader.h"

namespace ccdengine {

// What the driver asks of the camera. Plain data: it crosses to the module host as bytes.
struct WorkerCommand {
  enum class Kind : uint32_t { Start, Abort, Guide, RunOptions, Stop } kind = Kind::Stop;
  ExposureJob job{};
  GuideAxis axis = GuideAxis::NorthSouth;
  int32_t amountX = 0, amountY = 0;
  uint32_t pulseMs = 0;
  RunOptionValues run{};
};

// The module call in progress, so a crash or a hang is reported against it.
enum class ModuleCall : uint32_t {
  None,
  Load,
  NewPlugIn,
  GetDescription,
  Open,
  SetRunOptions,
  GetSensorSize,
  GetPixelSize,
  WaitDelay,
  StartExposure,
  GetStatus,
  ReadImage,
  GetImageBuffer,
  AbortExposure,
  GuideMove,
  Close,
  DeletePlugIn,
  Unload,
};
inline constexpr uint32_t kModuleCallCount = static_cast<uint32_t>(ModuleCall::Unload) + 1;

// "ReadImage", "loading the module", ...
const char* CallName(ModuleCall call) noexcept;
ccdhost::CallLimit CallLimitOf(ModuleCall call) noexcept;

class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  virtual void Post(WorkerEvent event) = 0;
  // A FrameReady event with the module's buffer (null when it gave none) of
  // width * height pixels, valid for this call only.
  virtual void Frame(WorkerEvent event, const uint16_t* pixels, size_t count) = 0;
  // Around every call into the module.
  virtual void Enter(ModuleCall call) noexcept = 0;
  virtual void Leave() noexcept = 0;
};

class CameraSession {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CameraSession(SessionOutput& output) : output_(output) {}
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  // Makes a camera object, opens it, sends the run options if given and reads
  // the sensor. Empty on success, else why not (the object is gone again).
  std::string Open(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
                   const std::optional<RunOptionValues>& run, SensorInfo& sensor);
  // False once the command was Stop: the object is closed and deleted.
  bool Handle(const WorkerCommand& command);
  // True while an exposure or its readout wants polling, at nextPoll().
  bool polling() const noexcept { return phase_ != Phase::Idle; }
  Clock::time_point nextPoll() const noexcept { return nextPoll_; }
  void Poll();

 private:
  enum class Phase { Idle, Exposing, Reading };

  // One call into the module, marked for the output.
  template <typename Fn>
  auto Call(ModuleCall call, Fn fn) {
    struct Mark {
      SessionOutput& out;
      ~Mark() { out.Leave(); }
    } mark{output_};
    output_.Enter(call);
    return fn();
  }
  void Close();
  void PollExposing();
  void PollReading();
  bool ReadStep(int16_t& done, int32_t& percent);
  void FinishReadout();
  void FailReadout(const std::string& reason);
  void DeliverFrame();
  void SendExposureLeft(double seconds);

  SessionOutput& output_;
  ccdhost::PlugInPtr camera_{nullptr, ccdhost::PlugInDeleter{}};
  Phase phase_ = Phase::Idle;
  ExposureJob job_{};
  Clock::time_point exposureEnd_{};
  Clock::time_point nextPoll_{};
  int64_t lastSecondsSent_ = -1;
  int32_t lastPercentSent_ = -1;
  int32_t readSteps_ = 0;
};

}  // namespace ccdengine

#endif
