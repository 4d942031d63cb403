// Readouts at a host's cadence: a fixed stretch of scalar work before each
// frame, or before each ReadImage call, with only the readout timed; memset of
// the same bytes under the same cadence, so that every ratio compares like with like.
#include "bench/host_cadence.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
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
// force a noise path, or read out the straightforward way. It writes the
// module's frame buffer (or a buffer of its own when the module did not load),
// so that every row of the summary writes the same bytes.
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
  uint32_t rng = 1;
  int64_t nowMs = 0;
};

template <typename Step>
void RegisterCore(const std::string& name, uint16_t* buffer, Step step) {
  auto camera = std::make_shared<CoreCamera>(buffer);
  benchmark::RegisterBenchmark((name + "/back_to_back").c_str(), [camera, step](benchmark::State& s) {
    for (auto _ : s) {
      camera->Start();
      while (step(*camera) == 0) {
      }
      benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(kFrameBytes));
  });
  benchmark::RegisterBenchmark((name + "/frame_after_host_work").c_str(), [camera, step](benchmark::State& s) {
    AfterHostWork(s, [&] {
      camera->Start();
      while (step(*camera) == 0) {
      }
    });
  })->UseManualTime()->Iterations(kFrameIterations);
  benchmark::RegisterBenchmark((name + "/calls_after_host_work").c_str(), [camera, step](benchmark::State& s) {
    CallsAfterHostWork(s, [&] { camera->Start(); }, [&](int32_t) { step(*camera); });
  })->UseManualTime()->Iterations(kCallsIterations);
}

}  // namespace

void RegisterHostCadence(const std::string& modulePath) {
  auto camera = std::make_shared<ModuleCamera>(modulePath);
  const auto guard = [camera](benchmark::State& s) {
    if (!camera->ok()) s.SkipWithError(camera->error().c_str());
    return camera->ok();
  };

  benchmark::RegisterBenchmark("host/memset/back_to_back", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    for (auto _ : s) {
      std::memset(camera->Buffer(), 0, kFrameBytes);
      benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(kFrameBytes));
  });
  benchmark::RegisterBenchmark("host/memset/frame_after_host_work", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    AfterHostWork(s, [&] { std::memset(camera->Buffer(), 0, kFrameBytes); });
  })->UseManualTime()->Iterations(kFrameIterations);
  benchmark::RegisterBenchmark("host/memset/calls_after_host_work", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    CallsAfterHostWork(s, [] {}, [&](int32_t i) {
      std::memset(reinterpret_cast<char*>(camera->Buffer()) + kChunkBytes * static_cast<size_t>(i), 0,
                  kChunkBytes);
    });
  })->UseManualTime()->Iterations(kCallsIterations);

  benchmark::RegisterBenchmark("host/module/back_to_back", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    for (auto _ : s) {
      camera->Frame();
      benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(s.iterations() * static_cast<int64_t>(kFrameBytes));
  });
  benchmark::RegisterBenchmark("host/module/frame_after_host_work", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    AfterHostWork(s, [&] { camera->Frame(); });
  })->UseManualTime()->Iterations(kFrameIterations);
  benchmark::RegisterBenchmark("host/module/calls_after_host_work", [camera, guard](benchmark::State& s) {
    if (!guard(s)) return;
    CallsAfterHostWork(s, [&] { camera->Start(); }, [&](int32_t) { camera->Read(); });
  })->UseManualTime()->Iterations(kCallsIterations);

  static std::vector<uint16_t> ownBuffer;
  if (!camera->ok()) ownBuffer.assign(kFramePixels, 1);
  uint16_t* buffer = camera->ok() ? camera->Buffer() : ownBuffer.data();
  for (NoisePath path : kAllNoisePaths) {
    if (!NoisePathAvailable(path)) continue;
    RegisterCore(std::string("host/on/") + NoisePathName(path), buffer, [path](CoreCamera& c) {
      return ReadImageStepOn(path, c.state, c.nowMs += 100, c.rng).done;
    });
  }
  RegisterCore("host/reference", buffer,
               [](CoreCamera& c) { return reference::ReadImage(c.state, c.nowMs += 100).done; });
}

}  // namespace ccdsim
