// How often fresh tuners settle on each noise path, at the benchmark's two
// frame cadences: back to back, and each frame after 1 ms of host work. Each
// trial is a new camera object on the core, read out until its tuner settles.
//   ccdsim_tuner_settle [trials] [all|avx2]   (default 32 all; pin it to one core)
// "avx2" gives the tuners the candidates of an AVX2-only CPU.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "camera/camera_state.h"
#include "imaging/noise_paths.h"
#include "imaging/noise_tuner.h"
#include "imaging/readout.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ccdsim;

constexpr auto kHostWork = std::chrono::milliseconds(1);
constexpr int kDefaultTrials = 32;
constexpr int kMaxFrames = 1000;  // far beyond any settling

// A scalar busy-wait, as in the host-cadence benchmarks.
void HostWork() {
  const Clock::time_point end = Clock::now() + kHostWork;
  while (Clock::now() < end) {
  }
}

struct Settled {
  std::string path;
  int frames = 0;
};

Settled Trial(bool hostWork, const NoiseCandidates& candidates) {
  std::vector<uint16_t> buffer(kFramePixels, 1);  // paged in, as the module's is before timing
  CameraState state;
  state.frameBuffer = buffer.data();
  state.subframeWidth = kSensorWidth;
  state.subframeHeight = kSensorHeight;
  state.noiseOn = 1;
  state.lightFrame = 1;
  state.guideErrorMode = GuideErrorsSinusoidal;
  NoiseTuner tuner(candidates);
  uint32_t rng = 1;
  int64_t nowMs = 0;
  int frames = 0;
  while (!tuner.Settled() && frames < kMaxFrames) {
    if (hostWork) HostWork();
    state.pixelsRead = 0;
    while (ReadImageStep(state, tuner, nowMs += 100, rng).done == 0) {
    }
    ++frames;
  }
  return {tuner.Settled() ? NoisePathName(tuner.Choice()) : "not settled", frames};
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : kDefaultTrials;
  const bool avx2Only = argc > 2 && std::strcmp(argv[2], "avx2") == 0;
  if (trials <= 0 || (argc > 2 && !avx2Only && std::strcmp(argv[2], "all") != 0)) {
    std::fprintf(stderr, "usage: %s [trials] [all|avx2]\n", argv[0]);
    return 2;
  }
  CpuTraits cpu = ThisCpu();
  if (avx2Only) cpu.avx512 = false;
  const NoiseCandidates candidates = CandidatesFor(cpu);
  std::printf("candidates:");
  for (int32_t i = 0; i < candidates.count; ++i) std::printf(" %s", NoisePathName(candidates.paths[i]));
  std::printf("\n");
  for (const bool hostWork : {false, true}) {
    std::map<std::string, int> picks;
    int frames = 0;
    for (int i = 0; i < trials; ++i) {
      const Settled s = Trial(hostWork, candidates);
      ++picks[s.path];
      frames = s.frames;
    }
    std::printf("%s: %d trials, settled after %d frames:", hostWork ? "frame_after_host_work" : "back_to_back",
                trials, frames);
    for (const auto& [path, n] : picks) std::printf(" %s %d", path.c_str(), n);
    std::printf("\n");
  }
  return 0;
}
