// Threads: two objects driven at once from two fresh threads. Reading out must
// work; identical frames are what a host would like, and what the expectations
// file can require of a module whose random state is per thread.
#include "host/check/checks.h"
#include "host/check/expectations.h"
#include "host/check/flows.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kThreadExposure = 10;

std::string TwoThreads(Probe& probe) {
  auto module = LoadOrSkip(probe);
  const Expectations* expect = probe.context().expect;
  ConnectValues values;
  Exposure e;
  {
    Camera camera(probe, *module);
    values = expect != nullptr ? ResolveConnect(probe, camera, expect->connect, {})
                               : ReadOptionTables(camera).FirstConnectChoices();
    camera.OpenOrFail(values);
    e = FullFrame(camera.SensorOrFail(), kThreadExposure, 1);
    camera.Close();
  }
  probe.Step("two objects reading out on two fresh threads at once");
  std::vector<uint16_t> frames[2];
  auto reader = [&](int i) {
    return [&, i] {
      Camera camera(probe, *module);
      camera.OpenOrFail(values);
      frames[i] = TakeFrame(camera, e);
      camera.Close();
    };
  };
  OnTwoFreshThreads(reader(0), reader(1));

  const std::string what = Str("two objects on two fresh threads at once each read a ", Describe(e));
  for (size_t i = 0; i < frames[0].size(); ++i) {
    if (frames[0][i] == frames[1][i]) continue;
    const std::string differ = Str(what, ", and the frames differ, first at pixel ", i, " (", frames[0][i], " and ",
                                   frames[1][i], ")");
    if (expect != nullptr && expect->perThreadRandom) {
      probe.Fail(differ + "; the expectations give each thread its own random state from the same start");
    }
    probe.Warn(differ + "; a host cannot reproduce a frame (a random state shared by the threads does this)");
    return "";
  }
  return what + "; the frames are identical";
}

}  // namespace

void AddThreadChecks(CheckList& checks) {
  checks.push_back({{"threads.two_threads", "Threads", "two objects read out on two fresh threads at once"},
                    TwoThreads});
}

}  // namespace ccdcheck
