// Readout: for subframes from the full sensor down to none at all, ReadImage's
// progress rises to done within a bounded number of calls, and nothing is written
// outside the subframe's packed pixels.
#include <algorithm>
#include <functional>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kReadoutExposure = 10;

struct ReadoutCase {
  const char* id;
  const char* title;
  std::function<Exposure(const Sensor&)> frame;
  bool refusalAllowed;  // an empty subframe may be refused
};

Exposure Sub(int32_t x, int32_t y, int32_t width, int32_t height, int16_t light) {
  return {.duration = kReadoutExposure, .x = x, .y = y, .width = width, .height = height, .light = light};
}

// An odd-sized light subframe away from every edge, so that a wrong stride or
// origin writes outside it.
Exposure Inner(const Sensor& s) {
  const int32_t x = s.width / 5;
  const int32_t y = s.height / 5;
  int32_t w = std::max(1, std::min(s.width / 2 + 1, s.width - x));
  const int32_t h = std::max(1, std::min(s.height / 2 + 1, s.height - y));
  // An odd width differs from every power-of-two stride a module might assume.
  if (w % 2 == 0) --w;
  return Sub(x, y, w, h, 1);
}

std::string PercentList(const std::vector<int32_t>& p) {
  if (p.size() <= 4) {
    std::string text;
    for (size_t i = 0; i < p.size(); ++i) text += Str(i == 0 ? "" : ", ", p[i]);
    return text;
  }
  return Str(p[0], ", ", p[1], ", ..., ", p[p.size() - 2], ", ", p.back());
}

std::string RunReadout(Probe& probe, const ReadoutCase& c) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Sensor sensor = camera.SensorOrFail();
  const Exposure e = c.frame(sensor);
  if (int64_t{e.x} + e.width > sensor.width || int64_t{e.y} + e.height > sensor.height) {
    probe.Skip(Str("the ", sensor.width, " x ", sensor.height, " sensor is too small for a ", Describe(e)));
  }
  const std::string what = Describe(e);
  const int64_t all = sensor.pixels();
  const int64_t inside = int64_t{e.width} * e.height;

  probe.Step("filling the frame buffer with a canary");
  FillCanary(camera.Buffer(), 0, all);
  const ExposureRun exposure = ExposeToIdle(camera, e, c.refusalAllowed);
  if (exposure.result < 0) {
    return Str("StartExposure refused a ", what, " with ", ccdhost::ResultName(exposure.result));
  }
  const ReadoutRun run = ReadOut(camera, what, inside == 0);

  probe.Step("comparing the frame buffer with its canary");
  const uint16_t* pixels = camera.Buffer();
  if (pixels == nullptr) probe.Fail("GetImageBuffer is null after the readout of a " + what);
  if (const int64_t at = FirstChanged(pixels, inside, all); at >= 0) {
    probe.Fail(Str("the readout of a ", what, " wrote pixel ", at, " of the frame buffer, past the subframe's ",
                   inside, " packed pixels"));
  }
  if (inside > 0 && FirstChanged(pixels, 0, inside) < 0) {
    probe.Fail(Str("the readout of a ", what, " left every subframe pixel as it was"));
  }
  camera.Close();
  return Str("done after ", run.calls, " ReadImage call", run.calls == 1 ? "" : "s", " (", PercentList(run.percents),
             " %)", inside < all ? ", nothing written past the subframe's pixels" : "");
}

const ReadoutCase kCases[] = {
    {"readout.full_frame", "the full sensor reads out with rising percentages to done",
     [](const Sensor& s) { return FullFrame(s, kReadoutExposure, 0); }, false},
    {"readout.inner_subframe", "a light subframe writes only its own pixels", Inner, false},
    {"readout.subframe_7x3", "a 7 x 3 subframe reads out", [](const Sensor&) { return Sub(1, 1, 7, 3, 0); },
     false},
    {"readout.subframe_4x4", "a 4 x 4 subframe in the last corner reads out",
     [](const Sensor& s) { return Sub(s.width - 4, s.height - 4, 4, 4, 1); }, false},
    {"readout.subframe_1x1", "a single-pixel subframe reads out", [](const Sensor&) { return Sub(0, 0, 1, 1, 0); },
     false},
    {"readout.subframe_0x0", "an empty subframe is refused or its readout ends",
     [](const Sensor&) { return Sub(0, 0, 0, 0, 0); }, true},
};

}  // namespace

void AddReadoutChecks(CheckList& checks) {
  for (const ReadoutCase& c : kCases) {
    checks.push_back({{c.id, "Readout", c.title}, [&c](Probe& probe) { return RunReadout(probe, c); }});
  }
}

}  // namespace ccdcheck
