// Readout: for subframes from the full sensor down to none at all, binned ones
// too, ReadImage's progress rises to done within a bounded number of calls,
// every pixel of the subframe is written by then, and nothing outside its packed
// pixels. Each runs on a fresh object, again, and after Close and Open.
#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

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

Exposure Sub(int32_t x, int32_t y, int32_t width, int32_t height, int16_t light, int32_t binX = 1,
             int32_t binY = 1) {
  return {.duration = kReadoutExposure, .x = x, .y = y, .width = width, .height = height, .binX = binX,
          .binY = binY, .light = light};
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

// The same readout on a fresh object, again, after Close and Open, and again,
// since a module may reset its state in only one of those places. A pixel is
// unwritten when two readouts over different canaries both leave it at its
// canary; the canaries are laid out so that every pair of these situations
// (fresh and again, each reconnected or not) has one.
struct Round {
  const char* label;
  bool reconnect;
  int canary;
};
constexpr Round kRounds[] = {{"on a fresh object", false, 0},
                             {"again", false, 1},
                             {"after Close and Open", true, 1},
                             {"again after Close and Open", false, 0}};

std::string RunReadout(Probe& probe, const ReadoutCase& c) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Sensor sensor = camera.SensorOrFail();
  const Exposure e = c.frame(sensor);
  if (e.x < 0 || e.y < 0 || (int64_t{e.x} + e.width) * e.binX > sensor.width ||
      (int64_t{e.y} + e.height) * e.binY > sensor.height) {
    probe.Skip(Str("the ", sensor.width, " x ", sensor.height, " sensor is too small for a ", Describe(e)));
  }
  const std::string what = Describe(e);
  const int64_t all = sensor.pixels();
  const int64_t inside = int64_t{e.width} * e.height;
  // Per round, the subframe pixels still at their canary after its readout.
  std::vector<std::vector<bool>> atCanary;
  ReadoutRun run;
  for (size_t r = 0; r < std::size(kRounds); ++r) {
    const Round& round = kRounds[r];
    const int canary = round.canary;
    const std::string where = Str("the readout of a ", what, " ", round.label);
    if (round.reconnect) {
      camera.Close();
      camera.OpenOrFail(values);
    }
    probe.Step(Str("filling the frame buffer with canary ", canary, " before the readout ", round.label));
    FillCanary(camera.Buffer(), 0, all, canary);
    const ExposureRun exposure = ExposeToIdle(camera, e, c.refusalAllowed);
    if (exposure.result < 0) {
      if (r == 0) return Str("StartExposure refused a ", what, " with ", ccdhost::ResultName(exposure.result));
      probe.Fail(Str("StartExposure accepted a ", what, " on a fresh object and refused it ", round.label, " with ",
                     ccdhost::ResultName(exposure.result)));
    }
    run = ReadOut(camera, what, inside == 0);

    probe.Step("comparing the frame buffer with its canary after the readout " + std::string(round.label));
    const uint16_t* pixels = camera.Buffer();
    if (pixels == nullptr) probe.Fail("GetImageBuffer is null after " + where);
    if (const int64_t at = FirstChanged(pixels, inside, all, canary); at >= 0) {
      probe.Fail(Str(where, " wrote pixel ", at, " of the frame buffer, past the subframe's ", inside,
                     " packed pixels"));
    }
    // The header has the readout deliver width x height pixels whatever the binning.
    std::vector<bool> kept(static_cast<size_t>(inside));
    for (int64_t i = 0; i < inside; ++i) kept[static_cast<size_t>(i)] = pixels[i] == CanaryAt(i, canary);
    for (size_t q = 0; q < r; ++q) {
      if (kRounds[q].canary == canary) continue;
      int64_t never = 0;
      int64_t first = -1;
      for (size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i] || !atCanary[q][i]) continue;
        if (never++ == 0) first = static_cast<int64_t>(i);
      }
      if (never > 0) {
        probe.Fail(Str(where, " reported done with ", never, " of its ", inside,
                       " pixels never written, first at row ", first / e.width, ", column ", first % e.width,
                       ": they kept their canary here and a different one in the readout ", kRounds[q].label));
      }
    }
    atCanary.push_back(std::move(kept));
  }
  camera.Close();
  return Str(std::size(kRounds), " readouts (fresh, again, after Close and Open, again), the last done after ", run.calls,
             " ReadImage call", run.calls == 1 ? "" : "s", " (", PercentList(run.percents), " %)",
             inside > 0 ? Str("; every one of the ", inside, " pixels written") : std::string(),
             inside < all ? ", nothing past them" : "");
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
    // Binned, the subframe's binned end must fit; its pixels are still delivered unbinned.
    {"readout.binned_2x2", "a subframe binned 2 x 2 reads out width x height unbinned pixels",
     [](const Sensor& s) { return Sub(1, 1, std::max(1, s.width / 2 - 1), std::max(1, s.height / 2 - 1), 1, 2, 2); },
     false},
    {"readout.binned_3x1", "a subframe binned 3 x 1 reads out width x height unbinned pixels",
     [](const Sensor& s) { return Sub(1, 0, std::max(1, s.width / 3 - 1), s.height, 0, 3, 1); }, false},
};

}  // namespace

void AddReadoutChecks(CheckList& checks) {
  for (const ReadoutCase& c : kCases) {
    checks.push_back({{c.id, "Readout", c.title}, [&c](Probe& probe) { return RunReadout(probe, c); }});
  }
}

}  // namespace ccdcheck
