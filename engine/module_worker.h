// The one thread that calls the camera module while a driver is connected.
// It runs exposures, readouts and guide moves, and posts what happened to the
// driver's event loop through a pipe, so the event loop never waits on the module.
#ifndef CCDSIM_ENGINE_MODULE_WORKER_H
#define CCDSIM_ENGINE_MODULE_WORKER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/module_loader.h"

namespace ccdengine {

enum class Readout { Simulated, Immediate };

struct ExposureJob {
  uint64_t id = 0;  // echoed in the job's events, so a late one is known as such
  uint32_t hundredths = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool light = true;
  Readout readout = Readout::Simulated;
};

struct SensorInfo {
  int32_t width = 0, height = 0;
  double pixelWidth = 0, pixelHeight = 0;
};

enum class GuideAxis { NorthSouth, WestEast };

// What the worker tells the event loop.
struct WorkerEvent {
  enum class Kind {
    ExposureLeft,
    ReadoutPercent,
    FrameReady,
    ExposureRefused,
    ReadoutFailed,
    GuideMoved,
    RunOptionsFailed
  };
  Kind kind = Kind::ExposureLeft;
  uint64_t exposure = 0;  // the job's id, for the exposure events
  double secondsLeft = 0;
  int32_t percent = 0;
  int32_t code = 0;  // the module's result for refusals and guide moves
  GuideAxis axis = GuideAxis::NorthSouth;
  uint32_t pulseMs = 0;
  std::vector<uint16_t> pixels;  // FrameReady: width * height, row after row
  int32_t width = 0, height = 0;
  std::string reason;  // ReadoutFailed: what the module did
};

class ModuleWorker {
 public:
  // `notify` is called, on the worker thread, when events start to wait in
  // the queue; it must only wake the event loop (write a byte to a pipe, say).
  explicit ModuleWorker(std::function<void()> notify) : notify_(std::move(notify)) {}
  ~ModuleWorker();
  ModuleWorker(const ModuleWorker&) = delete;
  ModuleWorker& operator=(const ModuleWorker&) = delete;

  // Starts the thread, which makes a camera object, opens it and sends the run
  // options if given. Waits for that much; on failure the thread is gone and
  // the message says why.
  bool Connect(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
               const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error);
  // Closes and deletes the camera object, and joins the thread.
  void Disconnect();
  bool connected() const noexcept { return thread_.joinable(); }

  void StartExposure(const ExposureJob& job);
  void AbortExposure();
  void GuideMove(GuideAxis axis, int32_t amountX, int32_t amountY, uint32_t pulseMs);
  void SetRunOptions(const RunOptionValues& values);

  // Everything posted since the last call; the event loop drains this.
  std::vector<WorkerEvent> TakeEvents();
  // Hands a frame's pixel buffer back for the next frame.
  void Recycle(std::vector<uint16_t>&& pixels);

 private:
  struct Command {
    enum class Kind { Start, Abort, Guide, RunOptions, Stop } kind;
    ExposureJob job{};
    GuideAxis axis = GuideAxis::NorthSouth;
    int32_t amountX = 0, amountY = 0;
    uint32_t pulseMs = 0;
    RunOptionValues run{};
  };
  enum class Phase { Idle, Exposing, Reading };
  using Clock = std::chrono::steady_clock;

  void Push(Command command);
  void Post(WorkerEvent event);
  void Run();
  bool Handle(const Command& command);  // false on Stop
  void Poll();
  void PollExposing();
  void PollReading();
  // One ReadImage call of the readout; false when the frame has failed.
  bool ReadStep(int16_t& done, int32_t& percent);
  void FinishReadout();
  void FailReadout(const std::string& reason);
  void DeliverFrame();
  void SendExposureLeft(double seconds);

  const std::function<void()> notify_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Command> commands_;
  std::vector<WorkerEvent> events_;
  std::vector<uint16_t> spare_;

  // Owned by the worker thread alone.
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
