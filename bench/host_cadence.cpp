// Readouts at a host's cadence: a fixed stretch of scalar work before each
// frame, or before each ReadImage call, with only the readout timed; memset of
// the same bytes under the same cadence, so that every ratio compares like with like.
#include "bench/host_cadence.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
#include "imaging/noise_tuner.h"
#include "imaging/readout.h"
#include "loader/module_loader.h"
#include "tests/fastpath/reference_readout.h"

namespace ccdsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHostWork = std::chrono::milliseconds(1);
constexpr size_t kFrameBytes = size_t{kFramePixels} * sizeof(uint16_t);
constexpr size_t kChunkBytes = kFrameBytes / kReadoutSteps;
// Fixed counts: the iterations are mostly untimed host work, which would
// otherwise stretch a run by the ratio of host work to readout time.
constexpr int64_t kFrameIterations = 200;
constexpr int64_t kCallsIterations = 20;

// What a host does between calls that is not ours: a scalar busy-wait on the
// clock, which leaves the vector units and the frame buffer alone.
void HostWork() {
  const Clock::time_point end = Clock::now() + kHostWork;
  while (Clock::now() < end) {
  }
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Times `frame()` after host work, once per iteration.
template <typename Frame>
void AfterHostWork(benchmark::State& state, Frame frame) {
  for (auto _ : state) {
    HostWork();
    const Clock::time_point start = Clock::now();
    frame();
    state.SetIterationTime(Seconds(start, Clock::now()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBytes));
}

// Times the kReadoutSteps calls of one frame, each after host work; `begin()`
// starts the frame untimed, `call(i)` is the i-th call.
template <typename Begin, typename Call>
void CallsAfterHostWork(benchmark::State& state, Begin begin, Call call) {
  for (auto _ : state) {
    begin();
    double seconds = 0.0;
    for (int32_t i = 0; i < kReadoutSteps; ++i) {
      HostWork();
      const Clock::time_point start = Clock::now();
      call(i);
      seconds += Seconds(start, Clock::now());
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBytes));
}

// The loaded module, as a host sees it: one camera open on the full sensor,
// noise on, both guide errors, light frames of zero duration.
class ModuleCamera {
 public:
  explicit ModuleCamera(const std::string& path) : module_(path) {
    if (!module_.ok()) return;
    camera_ = module_.NewCamera();
    const ConnectOptionValues options{1, ccdsim::GuideErrorsSinusoidal};
    if (camera_ != nullptr && camera_->Open(0, &options) != ResultOk) camera_.reset();
    if (camera_ == nullptr) return;
    Start();
    std::memset(Buffer(), 0, kFrameBytes);  // paged in before anything is timed
  }

  bool ok() const { return camera_ != nullptr; }
  std::string error() const { return module_.ok() ? "the module's camera did not open" : module_.error(); }
  uint16_t* Buffer() const { return camera_->GetImageBuffer(); }

  // The sinusoid keeps the stars on the sensor, where a walk would carry them off.
  void Start() { camera_->StartExposure(0, 0, 0, kSensorWidth, kSensorHeight, 1, 1, 1, 0, 0); }

  int16_t Read() {
    int16_t done = 0;
    int32_t percent = 0;
    camera_->ReadImage(&done, &percent);
    return done;
  }

  void Frame() {
    Start();
    while (Read() == 0) {
    }
  }

 private:
  ccdhost::LoadedModule module_;
  ccdhost::PlugInPtr camera_;
};

// The core linked in directly, for what the module cannot be asked to do:
// force a noise path, show which path its tuner picks, or read out the
// straightforward way. It writes the module's frame buffer (or a buffer of its
// own when the module did not load), so that every row writes the same bytes.
struct CoreCamera {
  explicit CoreCamera(uint16_t* buffer) {
    state.frameBuffer = buffer;
    state.subframeWidth = kSensorWidth;
    state.subframeHeight = kSensorHeight;
    state.noiseOn = 1;
    state.lightFrame = 1;
    state.guideErrorMode = GuideErrorsSinusoidal;
  }
  void Start() { state.pixelsRead = 0; }

  CameraState state;
  NoiseTuner tuner;
  uint32_t rng = 1;
  int64_t nowMs = 0;
};

enum class Cadence { BackToBack, FrameAfterHostWork, CallsAfterHostWork };
constexpr std::pair<Cadence, const char*> kCadences[] = {{Cadence::BackToBack, "back_to_back"},
                                                         {Cadence::FrameAfterHostWork, "frame_after_host_work"},
                                                         {Cadence::CallsAfterHostWork, "calls_after_host_work"}};

// Registers `name`/<cadence>: `frame()` is one whole frame; in the 20-call
// cadence `begin()` starts a frame untimed and `call(i)` is its i-th call.
template <typename Frame, typename Begin, typename Call>
void RegisterAt(Cadence cadence, const std::string& name, Frame frame, Begin begin, Call call) {
  switch (cadence) {
    case Cadence::BackToBack:
      benchmark::RegisterBenchmark((name + "/back_to_back").c_str(), [frame](benchmark::State& s) {
        for (auto _ : s) {
          frame();
          benchmark::ClobberMemory();
        }
        s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(kFrameBytes));
      });
      return;
    case Cadence::FrameAfterHostWork:
      benchmark::RegisterBenchmark((name + "/frame_after_host_work").c_str(), [frame](benchmark::State& s) {
        AfterHostWork(s, frame);
      })->UseManualTime()->Iterations(kFrameIterations);
      return;
    case Cadence::CallsAfterHostWork:
      benchmark::RegisterBenchmark((name + "/calls_after_host_work").c_str(), [begin, call](benchmark::State& s) {
        CallsAfterHostWork(s, begin, call);
      })->UseManualTime()->Iterations(kCallsIterations);
      return;
  }
}

template <typename Step>
void RegisterCore(Cadence cadence, const std::string& name, uint16_t* buffer, Step step) {
  auto camera = std::make_shared<CoreCamera>(buffer);
  RegisterAt(
      cadence, name,
      [camera, step] {
        camera->Start();
        while (step(*camera) == 0) {
        }
      },
      [camera] { camera->Start(); }, [camera, step](int32_t) { step(*camera); });
}

// The core's tuned camera of each cadence, for the path its tuner settled on.
std::map<Cadence, std::shared_ptr<CoreCamera>>& TunedCameras() {
  static std::map<Cadence, std::shared_ptr<CoreCamera>> cameras;
  return cameras;
}

void RegisterCadence(Cadence cadence, const std::string& modulePath) {
  // A camera object of its own: its tuner times the paths at this cadence only.
  auto camera = std::make_shared<ModuleCamera>(modulePath);
  const auto memsetChunk = [camera](int32_t i) {
    std::memset(reinterpret_cast<char*>(camera->Buffer()) + kChunkBytes * static_cast<size_t>(i), 0, kChunkBytes);
  };
  if (camera->ok()) {
    RegisterAt(
        cadence, "host/memset", [camera] { std::memset(camera->Buffer(), 0, kFrameBytes); }, [] {}, memsetChunk);
    RegisterAt(
        cadence, "host/module", [camera] { camera->Frame(); }, [camera] { camera->Start(); },
        [camera](int32_t) { camera->Read(); });
  } else {
    const std::string error = camera->error();
    benchmark::RegisterBenchmark("host/module", [error](benchmark::State& s) { s.SkipWithError(error.c_str()); });
  }

  static std::vector<std::vector<uint16_t>> ownBuffers;
  uint16_t* buffer = camera->ok() ? camera->Buffer() : ownBuffers.emplace_back(kFramePixels, 1).data();
  for (NoisePath path : kAllNoisePaths) {
    if (!NoisePathAvailable(path)) continue;
    RegisterCore(cadence, std::string("host/on/") + NoisePathName(path), buffer, [path](CoreCamera& c) {
      return ReadImageStepOn(path, c.state, c.nowMs += 100, c.rng).done;
    });
  }
  auto tuned = std::make_shared<CoreCamera>(buffer);
  TunedCameras()[cadence] = tuned;
  const auto tunedStep = [tuned] { return ReadImageStep(tuned->state, tuned->tuner, tuned->nowMs += 100, tuned->rng).done; };
  RegisterAt(
      cadence, "host/tuned",
      [tuned, tunedStep] {
        tuned->Start();
        while (tunedStep() == 0) {
        }
      },
      [tuned] { tuned->Start(); }, [tunedStep](int32_t) { tunedStep(); });
  RegisterCore(cadence, "host/reference", buffer,
               [](CoreCamera& c) { return reference::ReadImage(c.state, c.nowMs += 100).done; });
}

}  // namespace

void RegisterHostCadence(const std::string& modulePath) {
  for (const auto& [cadence, id] : kCadences) RegisterCadence(cadence, modulePath);
}

std::string TunedPathAt(const std::string& cadence) {
  for (const auto& [c, id] : kCadences) {
    if (cadence != id || TunedCameras().count(c) == 0) continue;
    const NoiseTuner& tuner = TunedCameras().at(c)->tuner;
    return tuner.Settled() ? NoisePathName(tuner.Choice()) : "";
  }
  return "";
}

}  // namespace ccdsim
