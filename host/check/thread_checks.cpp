// Threads: two objects driven at once from two fresh threads, and one object
// handed between threads. Reading out must work; identical frames are what a
// host would like, and what the expectations file can require of a module
// whose random state is per thread.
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

// One object handed from thread to thread, one call at a time, as a host with
// a worker pool drives it: opened on the check's thread, exposed on a fresh
// one, polled on another and read out on a third, twice over two canaries.
std::string HandedOver(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Sensor sensor = camera.SensorOrFail();
  const Exposure e = FullFrame(sensor, kThreadExposure, 1);
  const std::string what = Describe(e);
  const int64_t n = sensor.pixels();
  std::vector<bool> kept;
  for (int canary = 0; canary < 2; ++canary) {
    probe.Step(Str("a ", what, " over canary ", canary, ", each step on a fresh thread"));
    FillCanary(camera.Buffer(), 0, n, canary);
    double started = 0.0;
    OnFreshThread([&] {
      started = probe.Now();
      if (const int32_t r = camera.Start(e); r != ResultOk) {
        probe.Fail(Str("StartExposure on a fresh thread refused a ", what, " with ", ccdhost::ResultName(r)));
      }
    });
    OnFreshThread([&] { PollUntilIdle(camera, started, e.duration / 100.0 + probe.ToleranceS(), what, StatusExposing); });
    OnFreshThread([&] { ReadOut(camera, what); });
    const uint16_t* pixels = camera.Buffer();
    if (pixels == nullptr) probe.Fail("GetImageBuffer is null after a readout on another thread");
    int64_t never = 0;
    for (int64_t i = 0; i < n; ++i) {
      const bool at = pixels[i] == CanaryAt(i, canary);
      if (canary == 0) {
        kept.push_back(at);
      } else if (at && kept[static_cast<size_t>(i)]) {
        ++never;
      }
    }
    if (never > 0) {
      probe.Fail(Str("a ", what, " handed from thread to thread reported done with ", never, " of its ", n,
                     " pixels never written"));
    }
  }
  camera.Close();
  return Str("one object opened, exposed, polled and read out each on a thread of its own, twice: every one of the ",
             n, " pixels of a ", what, " written");
}

}  // namespace

void AddThreadChecks(CheckList& checks) {
  checks.push_back({{"threads.two_threads", "Threads", "two objects read out on two fresh threads at once"},
                    TwoThreads});
  checks.push_back({{"threads.handover", "Threads", "one object driven from one thread after another"}, HandedOver});
}

}  // namespace ccdcheck
