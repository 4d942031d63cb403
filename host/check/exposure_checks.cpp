// Exposure protocol: defined status codes, exposing -> reading -> idle in time,
// the shutter flag, abort, and subframes that do not fit the reported sensor.
#include <algorithm>
#include <climits>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kShortExposure = 10;

// Two answers are compared with an expected state: idle after Open and exposing right after
// StartExposure. On the fresh object, after the abort and after Close the poll is made but its
// answer is dropped, so no particular state is demanded there.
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
  // The long duration keeps the exposing phase from ending by itself before the poll below, so any
  // other answer there is the module's doing.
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

// Needs a run that reached idle: the last sample is then the poll that found it, and `samples` is
// not empty. The duration counts hundredths of a second, so 10 becomes 0.1 s, to which the
// tolerance is added for the limit.
std::string Summary(const ExposureRun& run, const Exposure& e, const Probe& probe) {
  const double idleAfter = run.samples.back().t - run.started;
  return Str("exposing -> reading -> idle in ", Seconds(idleAfter), " (limit ",
             Seconds(e.duration / 100.0 + probe.ToleranceS()), ")");
}

// An exposure runs on a fresh object, again, and after Close and Open: a
// module may reset its state in only one of those places.
template <typename Each>
void InRounds(Camera& camera, const ConnectValues& values, Each&& each) {
  // The camera must already be open with `values` on entry, and `each` must leave it ready for
  // another StartExposure. After the third round it is still open, which callers use for further
  // steps.
  const char* const labels[] = {"on a fresh object", "again", "after Close and Open"};
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      camera.Close();
      // Opened with the same values as before, so that a difference in this round comes from Close
      // and Open and not from another configuration.
      camera.OpenOrFail(values);
    }
    each(std::string(labels[round]));
  }
}

std::string DarkFrame(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Exposure e = FullFrame(camera.SensorOrFail(), kShortExposure, 0);
  // Overwritten in each round, so the text returned gives the time of the last one, after Close
  // and Open. The earlier rounds count through their failures alone.
  std::string summary;
  // ExposeToIdle keeps the shutter closed throughout a dark frame.
  InRounds(camera, values, [&](const std::string&) { summary = Summary(ExposeToIdle(camera, e), e, probe); });
  return summary + ", shutter closed throughout; fresh, again, after Close and Open";
}

std::string LightFrame(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Exposure e = FullFrame(camera.SensorOrFail(), kShortExposure, 1);
  std::string summary;
  InRounds(camera, values, [&](const std::string& round) {
    // ExposeToIdle keeps the shutter open exactly while exposing, then closed.
    const ExposureRun run = ExposeToIdle(camera, e);
    // The poll that found idle was already checked inside ExposeToIdle. This is one poll more, and
    // catches a shutter flag that comes back once the exposure is over.
    if (camera.Poll().shutter != 0) probe.Fail("a light frame reported the shutter open once idle " + round);
    summary = Summary(run, e, probe);
  });
  return summary + ", shutter open exactly while exposing; fresh, again, after Close and Open";
}

// Abort ends the exposing phase at the next poll, and the readout phase too.
void AbortOnce(Camera& camera, const Exposure& e, const std::string& round, std::string& figures) {
  // Expects an open, idle camera and an exposure long enough not to end by itself during the steps
  // below. It takes the camera through both phases with one abort each and leaves it idle for the
  // next round.
  Probe& probe = camera.probe();
  probe.Step(Str("AbortExposure during a ", Describe(e), " ", round));
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " ", round, " with ", ccdhost::ResultName(r)));
  }
  // Without this the abort could fall into another phase, and the checks after it would say
  // nothing about ending an exposure.
  if (camera.Poll().status != StatusExposing) {
    probe.Fail("a 60 s exposure is not exposing right after it started " + round);
  }
  // A module whose clock counts whole milliseconds sees the abort after at least one.
  probe.SleepMs(static_cast<int>(kClockSlackS * 1000.0));
  // Taken before the call, so the time reported covers both aborts and the polls between them.
  const double aborted = probe.Now();
  camera.Abort();
  // One single poll and no loop, because the rule concerns the very next poll. Exposing means that
  // the abort had no effect yet, idle means that the readout phase was skipped; with both ruled
  // out the camera is reading.
  const StatusAnswer a = camera.Poll();
  if (a.status == StatusExposing) {
    probe.Fail(Str("still exposing at the first poll after AbortExposure ", round,
                   "; it ends the exposure at the next poll"));
  }
  if (a.status == StatusIdle) {
    probe.Fail("AbortExposure took the camera from exposing straight to idle at one poll " + round +
               "; a poll advances by at most one step, through reading");
  }
  if (a.shutter != 0) probe.Fail("the shutter is reported open after the aborted exposure ended " + round);
  probe.Step("AbortExposure during the readout phase " + round);
  // The poll above left the camera in the readout phase, so this second abort tests that phase
  // without waiting for an exposure to run its course.
  camera.Abort();
  if (const StatusAnswer b = camera.Poll(); b.status != StatusIdle) {
    probe.Fail(Str("still ", StatusWord(b.status), " at the first poll after AbortExposure during the readout phase ",
                   round, "; it ends that phase at the next poll"));
  }
  // The caller's string is replaced each round, so the summary shows the figure of the last round.
  figures = Str("idle ", Seconds(probe.Now() - aborted), " after the first AbortExposure");
}

std::string AbortEndsExposure(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Exposure e = FullFrame(camera.SensorOrFail(), kLongExposure, 1);
  std::string figures;
  InRounds(camera, values, [&](const std::string& round) { AbortOnce(camera, e, round, figures); });
  // The last round ended idle, or AbortOnce would have failed, so this abort has nothing to end
  // and must leave the status as it is.
  probe.Step("AbortExposure while idle");
  camera.Abort();
  if (const StatusAnswer b = camera.Poll(); b.status != StatusIdle) {
    probe.Fail(Str("AbortExposure on an idle camera made it report ", StatusWord(b.status)));
  }
  return "each phase ended at the next poll after AbortExposure, fresh, again and after Close and Open (" + figures +
         "); harmless while idle";
}

// Timed phases end only at a poll, at most one per poll: a host that comes
// back after the whole exposure and readout finds reading first, not idle.
std::string PhasesAtPolls(Probe& probe) {
  // Runs the same exposure twice: once polled steadily to learn how long this module takes, then
  // once left alone for longer than that, to see which phase the first late poll reports.
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Exposure e = FullFrame(camera.SensorOrFail(), kShortExposure, 1);
  const ExposureRun first = ExposeToIdle(camera, e);
  // The measured time sets the wait, so a module with a slow readout is also polled late. If the
  // first run took 0.4 s, the second is left alone for 1.5 x 0.4 + 0.1 = 0.7 s.
  const double whole = first.samples.back().t - first.started;
  // Half as long again, and never shorter than a few polls.
  const double gap = 1.5 * whole + 0.1;
  probe.Step(Str("the same exposure, the first poll ", Seconds(gap), " after StartExposure"));
  const double started = probe.Now();
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " the second time with ", ccdhost::ResultName(r)));
  }
  probe.SleepMs(static_cast<int>(gap * 1000.0));
  // Only GetStatus ends a phase: the other questions a host asks meanwhile must not.
  camera.GetSubframe();
  camera.Buffer();
  camera.SensorOrFail();
  camera.PixelSize(1);
  // Called on the module's object directly, but still through probe.Call like a host call under
  // observation.
  probe.Call("NoOperation", CallKind::kCall, [&] { camera.get()->NoOperation(); });
  const StatusAnswer a = camera.Poll();
  // Idle here means that time alone, or one of the calls just made, moved the camera on without a
  // poll.
  if (a.status == StatusIdle) {
    probe.Fail(Str("the first poll ", Seconds(probe.Now() - started), " after StartExposure found the camera idle; ",
                   "the phases end only at GetStatus, at most one per call, so it must report exposing or reading"));
  }
  // The limit counts from StartExposure and so includes the gap. The exposure time is added once
  // more because the late poll may have advanced the camera by just one step. Passing a.status as
  // the state before lets the first poll in there be checked against the one above: after exposing
  // it may not be idle, after reading it may not be exposing.
  PollUntilIdle(camera, started, gap + e.duration / 100.0 + probe.ToleranceS(), Describe(e) + " polled late",
                a.status);
  return Str("exposing -> reading -> idle took ", Seconds(whole), "; polled first after ", Seconds(gap), ", the camera ",
             "reported ", StatusWord(a.status), ", one step at a time");
}

// `what` is worded to follow "a subframe", since the messages and case names are built that way.
struct OutOfBounds {
  const char* what;
  Exposure e;
};

// Each case is wrong along one axis only, with the other kept within the sensor, so a module that
// forgets a single comparison is caught by the case for it. The cases come in pairs, the column
// first and then the row.
std::vector<OutOfBounds> OutOfBoundsCases(const Sensor& s) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  auto sub = [](int32_t x, int32_t y, int32_t width, int32_t height, int32_t binX = 1, int32_t binY = 1) {
    return Exposure{.duration = kShortExposure, .x = x, .y = y, .width = width, .height = height, .binX = binX,
                    .binY = binY};
  };
  // On a 640 x 480 sensor the first case covers columns 1 to 640, where 639 is the last. Binned 2
  // x 1, the width is 640 / 2 + 1 = 321, which needs 642 columns; rounding down keeps this true
  // for odd widths. The negative column has width 2 and ends inside the sensor, so only a test of
  // the start refuses it. INT32_MAX + 2 does not fit 32 bits: an end that wraps to a negative
  // number would pass a plain comparison with the width.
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

// Tries one bad subframe and then checks that nothing the host can see has moved: status,
// subframe, buffer address and buffer contents. `statusBefore` is the state the camera must be in
// on entry, idle or exposing, and `sensor` gives the number of pixels to watch.
void ExpectRefused(Camera& camera, const OutOfBounds& c, int32_t statusBefore, const Sensor& sensor) {
  Probe& probe = camera.probe();
  const Subframe before = camera.GetSubframe();
  uint16_t* pixels = camera.Buffer();
  // The pattern must be in place before StartExposure, since it is what any write by the module is
  // later measured against. It overwrites whatever frame the buffer held.
  if (pixels != nullptr) FillCanary(pixels, 0, sensor.pixels());
  probe.Step(Str("StartExposure with a subframe ", c.what));
  if (const int32_t r = camera.Start(c.e); r >= 0) {
    // The exposure is ended before the failure is reported, so that it is not left running in the
    // module.
    AbortToIdle(camera, "an exposure accepted by mistake");
    probe.Fail(Str("StartExposure accepted a subframe ", c.what, " (", Describe(c.e), ") with ",
                   ccdhost::ResultName(r), "; it must be refused with ErrBadSubframe"));
  } else {
    ExpectCode(probe, "StartExposure", r, {ErrBadSubframe}, Str("with a subframe ", c.what, " on an open camera"));
  }
  if (const StatusAnswer a = camera.Poll(); a.status != statusBefore) {
    probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") changed the status from ",
                   StatusWord(statusBefore), " to ", StatusWord(a.status)));
  }
  if (const Subframe after = camera.GetSubframe(); !SameSubframe(before, after)) {
    probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") changed the subframe from ",
                   SubframeText(before), " to ", SubframeText(after)));
  }
  if (pixels != nullptr) {
    // The address is compared before the contents, because after a move the old pointer may no
    // longer be valid to read.
    if (camera.Buffer() != pixels) probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") moved the frame buffer"));
    // FirstChanged answers -1 for an untouched buffer, so zero counts as a change, namely in the
    // very first pixel.
    if (const int64_t at = FirstChanged(pixels, 0, sensor.pixels()); at >= 0) {
      probe.Fail(Str("a refused StartExposure (subframe ", c.what, ") changed pixel ", at, " of the frame buffer"));
    }
  }
}

// Leaves the exposure running on success. The caller has to bring the camera back to idle before
// the next StartExposure.
void ExpectAccepted(Camera& camera, const char* what, const Exposure& e) {
  Probe& probe = camera.probe();
  probe.Step(Str("StartExposure with ", what));
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused ", what, " (", Describe(e), ") with ", ccdhost::ResultName(r)));
  }
  // Binned or not, the subframe is the one asked for: the header's readout delivers it unbinned.
  const Subframe want{e.x, e.y, e.width, e.height};
  if (const Subframe got = camera.GetSubframe(); !SameSubframe(want, got)) {
    probe.Fail(Str("after StartExposure with ", what, " GetSubframe reports ", SubframeText(got)));
  }
}

std::string SubframeBounds(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Sensor sensor = camera.SensorOrFail();
  const std::vector<OutOfBounds> cases = OutOfBoundsCases(sensor);
  // On a 640 x 480 sensor this is the single pixel at (639, 479), the furthest one that still
  // fits.
  const Exposure corner{
      .duration = kShortExposure, .x = sensor.width - 1, .y = sensor.height - 1, .width = 1, .height = 1};
  // Starts at (1, 1) so that an offset is combined with binning. For a width of 640 it is 640 / 2
  // - 1 = 319 binned columns; max keeps the size at 1 or more on tiny sensors, where the test
  // further down decides whether it fits at all.
  const Exposure binned{.duration = kShortExposure, .x = 1, .y = 1, .width = std::max(1, sensor.width / 2 - 1),
                        .height = std::max(1, sensor.height / 2 - 1), .binX = 2, .binY = 2};
  // The same table on a fresh object, after accepted exposures, and after Close and Open.
  InRounds(camera, values, [&](const std::string& round) {
    for (const OutOfBounds& c : cases) {
      // Runs as a case of its own, named with the round, so that a failure tells which subframe
      // and which state of the object it belongs to.
      probe.Case(Str("a subframe ", c.what, " ", round), [&] { ExpectRefused(camera, c, StatusIdle, sensor); });
    }
    ExpectAccepted(camera, "the full sensor", FullFrame(sensor, kShortExposure, 0));
    AbortToIdle(camera, "an aborted exposure of the full sensor");
    ExpectAccepted(camera, "the sensor's last pixel", corner);
    AbortToIdle(camera, "an aborted exposure of the sensor's last pixel");
    // Offset and size both count in binned pixels: 2 x (1 + 319) = 640 just fits a width of 640.
    // On a sensor 2 columns wide it would be 2 x (1 + 1) = 4, so the step is left out. The sum is
    // made in 64 bits to keep it from overflowing.
    if (2 * (int64_t{binned.x} + binned.width) <= sensor.width &&
        2 * (int64_t{binned.y} + binned.height) <= sensor.height) {
      ExpectAccepted(camera, "a subframe binned 2 x 2 that fits", binned);
      AbortToIdle(camera, "an aborted binned exposure");
    }
  });

  // A refusal must not disturb an exposure in progress either, over its whole course.
  const Exposure running = FullFrame(sensor, kShortExposure, 0);
  // Read before StartExposure, so the times below include that call.
  const double started = probe.Now();
  ExpectAccepted(camera, "the full sensor", running);
  // The refusal has to fall into the exposing phase to mean anything, so it is tried only if this
  // poll still finds the camera there.
  if (const StatusAnswer a = camera.Poll(); a.status == StatusExposing) {
    ExpectRefused(camera, cases.front(), StatusExposing, sensor);
    for (const PollSample& s : PollUntilIdle(camera, started, running.duration / 100.0 + probe.ToleranceS(),
                                             "an exposure during which StartExposure was refused", StatusExposing)) {
      // PollUntilIdle checks the order and the upper limit but not an early end, so that is done
      // here. With a duration of 10, a sample that has left exposing before 0.1 s less the clock
      // slack means the refused call cut the exposure short.
      if (s.answer.status != StatusExposing && s.t < started + running.duration / 100.0 - kClockSlackS) {
        probe.Fail(Str("an exposure during which StartExposure was refused stopped exposing after ",
                       Seconds(s.t - started), ", before its ", Seconds(running.duration / 100.0)));
      }
    }
  }
  return Str(cases.size(), " subframes beyond the ", sensor.width, " x ", sensor.height,
             " sensor or negative refused with ErrBadSubframe, changing nothing, fresh, again and after Close and "
             "Open; the full sensor, its last pixel and a binned subframe accepted");
}

}  // namespace

// The check functions above are in an unnamed namespace, so this list is the one way to reach
// them: a new check has to be added here to run. Each entry joins an id, the common group and a
// title to its function.
void AddExposureChecks(CheckList& checks) {
  const char* g = "Exposure protocol";
  checks.push_back({{"exposure.status_codes", g, "status is always 5, 6 or 7"}, StatusCodes});
  checks.push_back({{"exposure.dark_frame", g, "a short dark frame goes exposing -> reading -> idle in time"},
                    DarkFrame});
  checks.push_back({{"exposure.light_frame", g, "the shutter is open only while a light frame exposes"},
                    LightFrame});
  checks.push_back({{"exposure.abort", g, "AbortExposure ends the exposing and the readout phase at the next poll"},
                    AbortEndsExposure});
  checks.push_back({{"exposure.phases_at_polls", g, "a late poll advances the phases by one step only"},
                    PhasesAtPolls});
  checks.push_back({{"exposure.subframes", g, "subframes beyond the sensor or negative are refused"},
                    SubframeBounds});
}

}  // namespace ccdcheck
