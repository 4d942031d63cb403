// How often fresh tuners settle on each noise path, at the benchmark's two
// frame cadences: back to back, and each frame after 1 ms of host work. Each
// trial is a new camera object on the core, read out until its tuner settles.
//   ccdsim_tuner_settle [trials] [all|avx2]   (default 32 all; pin it to one core)
// "avx2" gives the tuners the candidates of an AVX2-only CPU.
#include <algorithm>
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
constexpr int kDefaultFrames = 200;  // two later rounds after settling

// A scalar busy-wait, as in the host-cadence benchmarks.
void HostWork() {
  const Clock::time_point end = Clock::now() + kHostWork;
  while (Clock::now() < end) {
  }
}

struct Settled {
  std::string first;  // the choice when the first rounds were done
  int frames = 0;     // the frames that took
  std::string last;   // the choice at the last frame
};

Settled Trial(bool hostWork, int lastFrame, const NoiseCandidates& candidates) {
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
  Settled result{"not settled", 0, ""};
  for (int frame = 1; frame <= lastFrame; ++frame) {
    if (hostWork) HostWork();
    state.pixelsRead = 0;
    while (ReadImageStep(state, tuner, nowMs += 100, rng).done == 0) {
    }
    if (result.frames == 0 && tuner.Settled()) result = {NoisePathName(tuner.Choice()), frame, ""};
  }
  result.last = tuner.Settled() ? NoisePathName(tuner.Choice()) : "not settled";
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : kDefaultTrials;
  const int frames = argc > 2 ? std::atoi(argv[2]) : kDefaultFrames;
  const bool avx2Only = argc > 3 && std::strcmp(argv[3], "avx2") == 0;
  if (trials <= 0 || frames <= 0 || (argc > 3 && !avx2Only && std::strcmp(argv[3], "all") != 0)) {
    std::fprintf(stderr, "usage: %s [trials [frames [all|avx2]]]\n", argv[0]);
    return 2;
  }
  CpuTraits cpu = ThisCpu();
  if (avx2Only) cpu.avx512 = false;
  const NoiseCandidates candidates = CandidatesFor(cpu);
  std::printf("candidates:");
  for (int32_t i = 0; i < candidates.count; ++i) std::printf(" %s", NoisePathName(candidates.paths[i]));
  std::printf("\n");
  for (const bool hostWork : {false, true}) {
    std::map<std::string, int> first;
    std::map<std::string, int> last;
    int settledAfter = 0;
    for (int i = 0; i < trials; ++i) {
      const Settled s = Trial(hostWork, frames, candidates);
      ++first[s.first];
      ++last[s.last];
      settledAfter = std::max(settledAfter, s.frames);
    }
    std::printf("%s: %d trials; settled within %d frames on:", hostWork ? "frame_after_host_work" : "back_to_back",
                trials, settledAfter);
    for (const auto& [path, n] : first) std::printf(" %s %d", path.c_str(), n);
    std::printf("; at frame %d on:", frames);
    for (const auto& [path, n] : last) std::printf(" %s %d", path.c_str(), n);
    std::printf("\n");
  }
  return 0;
}
