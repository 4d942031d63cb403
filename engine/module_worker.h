// The camera module of a driver's connection, run in a module host process of
// its own: it makes every call, runs exposures, readouts and guide moves, and
// what happened comes back to the driver's event loop through a callback, so
// the event loop never waits on the module. A module that crashes or hangs
// ends that process only; the driver hears of it as a ModuleLost event.
#ifndef CCDSIM_ENGINE_MODULE_WORKER_H
#define CCDSIM_ENGINE_MODULE_WORKER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/description_info.h"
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
    RunOptionsFailed,
    // The module's process crashed, or a call hung and it was killed: the
    // connection is over (connected() is false), `reason` says which call.
    // An exposure it held has had its ReadoutFailed first.
    ModuleLost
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
  std::string reason;  // ReadoutFailed, ModuleLost: what the module did
};

class ModuleProcess;
struct WorkerCommand;

// Loads the module in a module host process and reads its description, so
// that a module that crashes while loading leaves the caller up. On failure
// the message says why: the loader's reason, or the crash or hang.
bool DescribeModule(const std::string& path, ccdhost::DescriptionInfo& description, std::string& error);

class ModuleWorker {
 public:
  // `notify` is called, on a thread of the worker's, when events start to wait
  // in the queue; it must only wake the event loop (write a byte to a pipe, say).
  explicit ModuleWorker(std::function<void()> notify);
  ~ModuleWorker();
  ModuleWorker(const ModuleWorker&) = delete;
  ModuleWorker& operator=(const ModuleWorker&) = delete;

  // Starts a module host process for the module at `path`, which makes a
  // camera object, opens it and sends the run options if given. Waits for
  // that much; on failure the process is gone and the message says why.
  bool Connect(const std::string& path, const ConnectOptionValues& connect, const std::optional<RunOptionValues>& run,
               SensorInfo& sensor, std::string& error);
  // The same for a module the caller has loaded: its path is loaded again in the host process.
  bool Connect(const ccdhost::LoadedModule& module, const ConnectOptionValues& connect,
               const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error);
  // Closes and deletes the camera object and ends the process: at once for a
  // process already lost, else within the limit of one call.
  void Disconnect();
  // False from the moment the module's process is lost.
  bool connected() const noexcept { return alive_.load(); }

  void StartExposure(const ExposureJob& job);
  void AbortExposure();
  void GuideMove(GuideAxis axis, int32_t amountX, int32_t amountY, uint32_t pulseMs);
  void SetRunOptions(const RunOptionValues& values);

  // Everything posted since the last call; the event loop drains this.
  std::vector<WorkerEvent> TakeEvents();
  // Hands a frame's pixel buffer back for the next frame.
  void Recycle(std::vector<uint16_t>&& pixels);

  // The non-blocking write end of the pipe `notify` writes to, for the next
  // Connect: the module host process then writes to it itself as it sends an
  // event, and TakeEvents reads the events, so that none costs the wake-up of
  // a thread in between. The event loop must call TakeEvents when woken.
  // POSIX only: on Windows the watcher thread reads the events and calls `notify`.
#if !defined(_WIN32)
  void WakeThrough(int pipeWriteEnd) noexcept { wakeFd_ = pipeWriteEnd; }
#endif

 private:
  void Send(const WorkerCommand& command);
  void Post(WorkerEvent event);
  void Watch();
  // The event a record from the module host makes; false for none.
  bool Receive(const void* record, size_t bytes, WorkerEvent& event);
  // The events that end a lost connection.
  std::vector<WorkerEvent> Lose(const std::string& reason);
  // Woken through the pipe: the records waiting, and a loss the watcher found, into the queue.
  void Drain();

  const std::function<void()> notify_;
  std::unique_ptr<ModuleProcess> process_;
  std::thread watcher_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // The exposure sent and not yet answered: failed if the process is lost.
  bool exposing_ = false;
  uint64_t exposureId_ = 0;
  std::vector<WorkerEvent> events_;
  std::vector<uint16_t> spare_;
  int wakeFd_ = -1;
  int connectedWake_ = -1;  // wakeFd_ as the running process has it
  std::string lost_;        // a loss the watcher saw, for Drain to report after the records
};

}  // namespace ccdengine

#endif
