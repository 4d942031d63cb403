// Readout benchmarks on one persistent, paged-in frame buffer, followed by a
// summary of the ratios that matter: fast readout against memset of the same
// buffer, and against the straightforward readout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "bench/host_cadence.h"
#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
#include "imaging/noise_tuner.h"
#include "imaging/readout.h"
#include "imaging/star_field.h"
#include "plugin/simulator_plugin.h"
#include "tests/fastpath/reference_readout.h"

namespace ccdsim {
namespace {

constexpr int64_t kFrameBytes = int64_t{kFramePixels} * sizeof(uint16_t);

// The CPU the figures come from: its name and, on x86, vendor, family, model
// and stepping as the CPU reports them.
std::string CpuModel() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned r[4] = {};
  char vendor[13] = {};
  __get_cpuid(0, &r[0], &r[1], &r[2], &r[3]);
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    if (__get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]) == 0) break;
    std::memcpy(brand + 16 * leaf, r, 16);
  }
  __get_cpuid(1, &r[0], &r[1], &r[2], &r[3]);
  const unsigned baseFamily = (r[0] >> 8) & 0xFu, baseModel = (r[0] >> 4) & 0xFu;
  const unsigned family = baseFamily == 0xFu ? baseFamily + ((r[0] >> 20) & 0xFFu) : baseFamily;
  const unsigned model = baseFamily >= 0x6u ? baseModel | (((r[0] >> 16) & 0xFu) << 4) : baseModel;
  std::string name = brand;
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  char text[160];
  std::snprintf(text, sizeof text, "%s (%s, family %u, model %u, stepping %u)", name.c_str(), vendor, family,
                model, r[0] & 0xFu);
  return text;
#else
  return "not x86: see /proc/cpuinfo";
#endif
}

// Allocated and written once, so that no benchmark pays for first touches.
uint16_t* Frame() {
  static std::vector<uint16_t> frame(kFramePixels, 1);
  return frame.data();
}

CameraState FullFrameCamera(int16_t light) {
  CameraState camera;
  camera.frameBuffer = Frame();
  camera.subframeWidth = kSensorWidth;
  camera.subframeHeight = kSensorHeight;
  camera.noiseOn = 1;
  camera.lightFrame = light;
  camera.guideErrorMode = GuideErrorsBoth;
  return camera;
}

void Memset(benchmark::State& state) {
  uint16_t* frame = Frame();
  for (auto _ : state) {
    std::memset(frame, 0, kFrameBytes);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// A whole readout: ReadImage steps from the first pixel until done.
template <typename Step>
void WholeReadout(benchmark::State& state, CameraState& camera, Step step) {
  int64_t nowMs = 0;
  for (auto _ : state) {
    // The walk would carry the stars off the sensor within a few thousand frames.
    camera.pixelsRead = 0;
    camera.driftX = camera.driftY = 0.0;
    while (step(camera, nowMs += 100) == 0) {
    }
    benchmark::DoNotOptimize(camera.frameBuffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void ReferenceLightFrame(benchmark::State& state) {
  CameraState camera = FullFrameCamera(1);
  WholeReadout(state, camera, [](CameraState& c, int64_t now) {
    return reference::ReadImage(c, now).done;
  });
}

// As the module reads out: the object's tuner picks the path.
void FastFrame(benchmark::State& state, int16_t light) {
  CameraState camera = FullFrameCamera(light);
  NoiseTuner tuner;
  uint32_t rng = 1;
  WholeReadout(state, camera, [&rng, &tuner](CameraState& c, int64_t now) {
    return ReadImageStep(c, tuner, now, rng).done;
  });
}

// The module's readout with one noise path forced.
void LightFrameOnPath(benchmark::State& state, NoisePath path) {
  CameraState camera = FullFrameCamera(1);
  uint32_t rng = 1;
  WholeReadout(state, camera, [&rng, path](CameraState& c, int64_t now) {
    return ReadImageStepOn(path, c, now, rng).done;
  });
}

template <typename Stamp>
void Stars(benchmark::State& state, Stamp stamp) {
  const FrameView view{Frame(), kSensorWidth, kSensorHeight, 0, 0};
  double drift = 0.0;
  for (auto _ : state) {
    // Off the grid, and moving within one pixel: a drift that kept growing
    // would carry the stars off the sensor in a long run, and time nothing.
    drift += 0.001;
    if (drift >= 1.0) drift -= 1.0;
    for (const Star& star : kStars) stamp(view, star.baseX + drift, star.baseY - drift, star.amplitude);
    benchmark::DoNotOptimize(view.pixels);
    benchmark::ClobberMemory();
  }
}

// One ReadImage call through the plug-in object on a full light frame; a new
// exposure starts whenever the last one is done. The sinusoid keeps the stars
// on the sensor, where a walk would carry them off.
void ReadImagePerCall(benchmark::State& state) {
  CSimulatorPlugIn camera;
  const ConnectOptionValues options{1, GuideErrorsSinusoidal};
  if (camera.Open(0, &options) != ResultOk) {
    state.SkipWithError("Open failed");
    return;
  }
  camera.StartExposure(0, 0, 0, kSensorWidth, kSensorHeight, 1, 1, 1, 0, 0);
  // Page the module's own buffer in before timing.
  std::memset(camera.GetImageBuffer(), 0, kFrameBytes);
  int16_t done = 0;
  int32_t percent = 0;
  for (auto _ : state) {
    camera.ReadImage(&done, &percent);
    if (done != 0) camera.StartExposure(0, 0, 0, kSensorWidth, kSensorHeight, 1, 1, 1, 0, 0);
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes / kReadoutSteps);
}

// The console output as usual, keeping each benchmark's time per iteration
// (the median when repeated) for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as the library's own console output does.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void PrintRatios() const {
    std::printf("\nCPU: %s\n", CpuModel().c_str());
    std::printf("\nRatios of real time per iteration%s:\n", medians_.empty() ? "" : " (medians)");
    Ratio("fast light frame (tuned) / memset", "readout/fast_light_frame", "memset");
    Ratio("fast dark frame / memset", "readout/fast_dark_frame", "memset");
    for (NoisePath path : kAllNoisePaths) {
      const std::string name = std::string("readout/light_frame_on/") + NoisePathName(path);
      Ratio((std::string("light frame on ") + NoisePathName(path) + " / memset").c_str(), name, "memset");
    }
    Ratio("20 ReadImage calls / memset", "readout/read_image_per_call", "memset", kReadoutSteps);
    Ratio("reference light frame / memset", "readout/reference_light_frame", "memset");
    Ratio("reference light frame / fast light frame", "readout/reference_light_frame",
          "readout/fast_light_frame");
    Ratio("reference stars / fast stars", "stars/reference", "stars/fast");
    Ratio("fast stars / memset", "stars/fast", "memset");
    Ratio("fast stars in AVX-512 / memset", "stars/fast_avx512", "memset");

    // The fast readout through the loaded module; forced paths and the
    // reference through the core linked in, at the same cadence.
    const char* cadences[][2] = {{"back_to_back", "frames back to back"},
                                 {"frame_after_host_work", "a frame after 1 ms of host work"},
                                 {"calls_after_host_work", "each of the 20 calls after 1 ms of host work"}};
    for (const auto& [id, title] : cadences) {
      const std::string cadence = id;
      std::printf("\nHost cadence, %s (memset under the same cadence):\n", title);
      const std::string memset = "host/memset/" + cadence, module = "host/module/" + cadence;
      Ratio("loaded module (dispatched) / memset", module, memset);
      const std::string tuned = TunedPathAt(cadence);
      Ratio(("core's tuner (settled on " + (tuned.empty() ? std::string("nothing yet") : tuned) + ") / memset").c_str(),
            "host/tuned/" + cadence, memset);
      for (NoisePath path : kAllNoisePaths) {
        const std::string name = std::string("host/on/") + NoisePathName(path) + "/" + cadence;
        Ratio((std::string("forced ") + NoisePathName(path) + " / memset").c_str(), name, memset);
      }
      Ratio("reference / memset", "host/reference/" + cadence, memset);
      Ratio("reference / loaded module", "host/reference/" + cadence, module);
    }
  }

 private:
  void Ratio(const char* label, const std::string& num, const std::string& den, double scale = 1.0) const {
    const auto n = seconds_.find(num), d = seconds_.find(den);
    if (n == seconds_.end() || d == seconds_.end() || d->second <= 0.0) return;
    std::printf("  %-44s %8.2fx\n", label, scale * n->second / d->second);
  }

  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

void RegisterAll() {
  benchmark::RegisterBenchmark("memset", Memset);
  benchmark::RegisterBenchmark("readout/reference_light_frame", ReferenceLightFrame);
  benchmark::RegisterBenchmark("readout/fast_dark_frame", [](benchmark::State& s) { FastFrame(s, 0); });
  benchmark::RegisterBenchmark("readout/fast_light_frame", [](benchmark::State& s) { FastFrame(s, 1); });
  for (NoisePath path : kAllNoisePaths) {
    if (!NoisePathAvailable(path)) continue;
    const std::string name = std::string("readout/light_frame_on/") + NoisePathName(path);
    benchmark::RegisterBenchmark(name.c_str(), [path](benchmark::State& s) { LightFrameOnPath(s, path); });
  }
  benchmark::RegisterBenchmark("readout/read_image_per_call", ReadImagePerCall);
  benchmark::RegisterBenchmark("stars/fast", [](benchmark::State& s) {
    Stars(s, [](const FrameView& f, double x, double y, double a) { StampStar(f, x, y, a, StarRows::Baseline); });
  });
  if (StarRowsFor(NoisePath::Avx512) == StarRows::Avx512) {
    benchmark::RegisterBenchmark("stars/fast_avx512", [](benchmark::State& s) {
      Stars(s, [](const FrameView& f, double x, double y, double a) { StampStar(f, x, y, a, StarRows::Avx512); });
    });
  }
  benchmark::RegisterBenchmark("stars/reference", [](benchmark::State& s) { Stars(s, reference::StampStar); });
  RegisterHostCadence(CCDSIM_MODULE_PATH);
}

}  // namespace
}  // namespace ccdsim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ccdsim::RegisterAll();
  benchmark::AddCustomContext("cpu_model", ccdsim::CpuModel());
  ccdsim::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
