// Exposure protocol: defined status codes, exposing -> reading -> idle in time,
// the shutter flag, abort, and subframes that do not fit the reported sensor.
#include <climits>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kShortExposure = 10;

std::string StatusCodes(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  probe.Step("GetStatus on a fresh object");
  camera.Poll();
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  probe.Step("GetStatus on an open camera before any exposure");
  if (const StatusAnswer a = camera.Poll(); a.status != StatusIdle) {
    probe.Fail(Str("an open camera that has not exposed reports ", StatusWord(a.status), ", not idle"));
  }
  const Exposure e = FullFrame(camera.SensorOrFail(), kLongExposure, 1);
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " with ", ccdhost::ResultName(r)));
  }
  probe.Step("GetStatus during a 60 s exposure");
  if (const StatusAnswer a = camera.Poll(); a.status != StatusExposing) {
    probe.Fail(Str("right after StartExposure of a ", Describe(e), " the camera reports ", StatusWord(a.status)));
  }
  probe.Step("GetStatus after AbortExposure and after Close");
  camera.Abort();
  camera.Poll();
  camera.Close();
  camera.Poll();
  return "GetStatus answers 5, 6 or 7 throughout: idle after Open, exposing after StartExposure";
}

std::string Summary(const ExposureRun& run, const Exposure& e, const Probe& probe) {
  const double idleAfter = run.samples.back().t - run.started;
  return Str("exposing -> reading -> idle in ", Seconds(idleAfter), " (limit ",
             Seconds(e.duration / 100.0 + probe.ToleranceS()), ")");
}

std::string DarkFrame(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Exposure e = FullFrame(camera.SensorOrFail(), kShortExposure, 0);
  const ExposureRun run = ExposeToIdle(camera, e);
  for (const PollSample& s : run.samples) {
    if (s.answer.shutter != 0) {
      probe.Fail(Str("a dark frame reported the shutter open while ", StatusWord(s.answer.status)));
    }
  }
  return Summary(run, e, probe) + ", shutter closed throughout";
}

std::string LightFrame(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Exposure e = FullFrame(camera.SensorOrFail(), kShortExposure, 1);
  ExposureRun run = ExposeToIdle(camera, e);
  run.samples.push_back({probe.Now(), camera.Poll()});
  for (const PollSample& s : run.samples) {
    const bool exposing = s.answer.status == StatusExposing;
    if (exposing && s.answer.shutter == 0) probe.Fail("a light frame reported the shutter closed while exposing");
    if (!exposing && s.answer.shutter != 0) {
      probe.Fail(Str("a light frame reported the shutter open while ", StatusWord(s.answer.status)));
    }
  }
  return Summary(run, e, probe) + ", shutter open exactly while exposing";
}

std::string AbortEndsExposure(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Exposure e = FullFrame(camera.SensorOrFail(), kLongExposure, 1);
  probe.Step("AbortExposure during a " + Describe(e));
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " with ", ccdhost::ResultName(r)));
  }
  if (camera.Poll().status != StatusExposing) probe.Fail("a 60 s exposure is not exposing right after it started");
  const double aborted = probe.Now();
  camera.Abort();
  const double limit = probe.LimitS(CallKind::kCall);
  StatusAnswer a = camera.Poll();
  while (a.status == StatusExposing) {
    if (probe.Now() - aborted > limit) {
      probe.Fail(Str("still exposing ", Seconds(probe.Now() - aborted), " after AbortExposure; it must end within ",
                     Seconds(limit)));
    }
    probe.SleepMs(kPollIntervalMs);
    a = camera.Poll();
  }
  const double ended = probe.Now() - aborted;
  if (a.status == StatusIdle) {
    probe.Fail("AbortExposure took the camera from exposing straight to idle at one poll; a poll advances by at "
               "most one step, through reading");
  }
  if (a.shutter != 0) probe.Fail("the shutter is reported open after the aborted exposure ended");
  const std::vector<PollSample> rest =
      PollUntilIdle(camera, aborted, probe.ToleranceS(), "an aborted exposure", a.status);
  const double idle = rest.back().t - aborted;

  probe.Step("AbortExposure while idle");
  camera.Abort();
  if (const StatusAnswer b = camera.Poll(); b.status != StatusIdle) {
    probe.Fail(Str("AbortExposure on an idle camera made it report ", StatusWord(b.status)));
  }
  return Str("exposing ended ", Seconds(ended), " after AbortExposure, idle after ", Seconds(idle),
             "; harmless while idle");
}

struct OutOfBounds {
  const char* what;
  Exposure e;
};

std::vector<OutOfBounds> OutOfBoundsCases(const Sensor& s) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  auto sub = [](int32_t x, int32_t y, int32_t width, int32_t height, int32_t binX = 1, int32_t binY = 1) {
    return Exposure{.duration = kShortExposure, .x = x, .y = y, .width = width, .height = height, .binX = binX,
                    .binY = binY};
  };
  return {
      {"one column past the right edge", sub(1, 0, w, h)},
      {"one row past the bottom edge", sub(0, 1, w, h)},
      {"wider than the sensor", sub(0, 0, w + 1, h)},
      {"taller than the sensor", sub(0, 0, w, h + 1)},
      {"starting at the right edge", sub(w, 0, 1, 1)},
      {"starting at the bottom edge", sub(0, h, 1, 1)},
      {"binned 2 x 1 beyond the sensor", sub(0, 0, w / 2 + 1, h, 2, 1)},
      {"binned 1 x 2 beyond the sensor", sub(0, 0, w, h / 2 + 1, 1, 2)},
      {"at a negative column", sub(-1, 0, 2, 1)},
      {"at a negative row", sub(0, -1, 1, 2)},
      {"of negative width", sub(0, 0, -1, 1)},
      {"of negative height", sub(0, 0, 1, -1)},
      {"whose column end overflows 32 bits", sub(INT32_MAX, 0, 2, 1)},
      {"whose row end overflows 32 bits", sub(0, INT32_MAX, 1, 2)},
      {"of a width that overflows with its column", sub(2, 0, INT32_MAX, 1)},
      {"of a height that overflows with its row", sub(0, 2, 1, INT32_MAX)},
  };
}

bool SameSubframe(const Subframe& a, const Subframe& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string SubframeText(const Subframe& s) { return Str(s.width, " x ", s.height, " at (", s.x, ", ", s.y, ")"); }

void ExpectRefused(Camera& camera, const OutOfBounds& c, int32_t statusBefore) {
  Probe& probe = camera.probe();
  const Subframe before = camera.GetSubframe();
  probe.Step(Str("StartExposure with a subframe ", c.what));
  if (const int32_t r = camera.Start(c.e); r >= 0) {
    camera.Abort();
    PollUntilIdle(camera, probe.Now(), probe.ToleranceS(), "an aborted exposure");
    probe.Fail(Str("StartExposure accepted a subframe ", c.what, " (", Describe(c.e), ") with ",
                   ccdhost::ResultName(r), "; it must be refused with a negative code"));
  }
  if (const StatusAnswer a = camera.Poll(); a.status != statusBefore) {
    probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") changed the status from ",
                   StatusWord(statusBefore), " to ", StatusWord(a.status)));
  }
  if (const Subframe after = camera.GetSubframe(); !SameSubframe(before, after)) {
    probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") changed the subframe from ",
                   SubframeText(before), " to ", SubframeText(after)));
  }
}

void ExpectAccepted(Camera& camera, const char* what, const Exposure& e) {
  Probe& probe = camera.probe();
  probe.Step(Str("StartExposure with ", what));
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused ", what, " (", Describe(e), ") with ", ccdhost::ResultName(r)));
  }
  const Subframe want{e.x, e.y, e.width, e.height};
  if (const Subframe got = camera.GetSubframe(); !SameSubframe(want, got)) {
    probe.Fail(Str("after StartExposure with ", what, " GetSubframe reports ", SubframeText(got)));
  }
}

std::string SubframeBounds(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Sensor sensor = camera.SensorOrFail();
  const std::vector<OutOfBounds> cases = OutOfBoundsCases(sensor);
  for (const OutOfBounds& c : cases) {
    probe.Case(Str("a subframe ", c.what), [&] { ExpectRefused(camera, c, StatusIdle); });
  }

  const Exposure corner{
      .duration = kShortExposure, .x = sensor.width - 1, .y = sensor.height - 1, .width = 1, .height = 1};
  ExpectAccepted(camera, "the full sensor", FullFrame(sensor, kShortExposure, 0));
  camera.Abort();
  PollUntilIdle(camera, probe.Now(), probe.ToleranceS(), "an aborted exposure");
  ExpectAccepted(camera, "the sensor's last pixel", corner);
  camera.Abort();
  PollUntilIdle(camera, probe.Now(), probe.ToleranceS(), "an aborted exposure");

  // A refusal must not disturb an exposure in progress either.
  ExpectAccepted(camera, "the full sensor for 60 s", FullFrame(sensor, kLongExposure, 0));
  camera.Poll();
  ExpectRefused(camera, cases.front(), StatusExposing);
  camera.Abort();
  return Str(cases.size(), " subframes beyond the ", sensor.width, " x ", sensor.height,
             " sensor or negative refused with negative codes, changing nothing; the full sensor and "
             "its last pixel accepted");
}

}  // namespace

void AddExposureChecks(CheckList& checks) {
  const char* g = "Exposure protocol";
  checks.push_back({{"exposure.status_codes", g, "status is always 5, 6 or 7"}, StatusCodes});
  checks.push_back({{"exposure.dark_frame", g, "a short dark frame goes exposing -> reading -> idle in time"},
                    DarkFrame});
  checks.push_back({{"exposure.light_frame", g, "the shutter is open only while a light frame exposes"},
                    LightFrame});
  checks.push_back({{"exposure.abort", g, "AbortExposure while exposing ends the exposure"}, AbortEndsExposure});
  checks.push_back({{"exposure.subframes", g, "subframes beyond the sensor or negative are refused"},
                    SubframeBounds});
}

}  // namespace ccdcheck
