// Exposure and readout procedures as a host runs them.
#include "host/check/flows.h"

#include <thread>

#include "loader/module_loader.h"

namespace ccdcheck {

// Accepts any value, so a failure message can be built from a status outside the three defined
// ones.
const char* StatusWord(int32_t status) noexcept {
  switch (status) {
    case StatusExposing: return "exposing";
    case StatusReading: return "reading";
    case StatusIdle: return "idle";
    default: return "undefined";
  }
}

namespace {

// Position of a status in the exposing -> reading -> idle order.
int Rank(int32_t status) noexcept {
  // Anything that is neither exposing nor reading ranks as idle. Reading (1) after idle (2) is
  // thus a step back, while two equal ranks are not.
  return status == StatusExposing ? 0 : status == StatusReading ? 1 : 2;
}

}  // namespace

// `since` is a time from probe.Now() and `limitS` counts from it. `before` is the status known
// ahead of the first poll, with 0 for none. On return the last sample is the idle one, so the
// result is not empty.
std::vector<PollSample> PollUntilIdle(Camera& camera, double since, double limitS, const std::string& what,
                                      int32_t before) {
  Probe& probe = camera.probe();
  std::vector<PollSample> samples;
  for (;;) {
    const StatusAnswer a = camera.Poll();
    const double t = probe.Now();
    // The first pass compares with `before`, later ones with the sample just stored, so a wrong
    // step is noticed even at the first poll.
    const int32_t previous = samples.empty() ? before : samples.back().answer.status;
    if (previous != 0 && Rank(a.status) < Rank(previous)) {
      probe.Fail(Str(what, ": status went back from ", StatusWord(previous), " to ", StatusWord(a.status), " ",
                     Seconds(t - since), " after it started"));
    }
    if (previous == StatusExposing && a.status == StatusIdle) {
      probe.Fail(Str(what, ": went from exposing straight to idle at one poll, ", Seconds(t - since),
                     " after it started; a poll advances by at most one step, through reading"));
    }
    if (a.status != StatusExposing && a.shutter != 0) {
      probe.Fail(Str(what, ": reported the shutter open while ", StatusWord(a.status), " ", Seconds(t - since),
                     " after it started"));
    }
    samples.push_back({t, a});
    // Idle is tested ahead of the limit: the limit stops the wait for a camera that is still busy,
    // and does not judge a poll that found it done.
    if (a.status == StatusIdle) return samples;
    if (t - since > limitS) {
      probe.Fail(Str(what, ": still ", StatusWord(a.status), " after ", Seconds(t - since),
                     "; it must be idle within ", Seconds(limitS)));
    }
    probe.SleepMs(kPollIntervalMs);
  }
}

ExposureRun ExposeToIdle(Camera& camera, const Exposure& e, bool refusalAllowed) {
  Probe& probe = camera.probe();
  const std::string what = Describe(e);
  probe.Step(what);
  ExposureRun run;
  // Taken before the call, so the time spent in StartExposure counts as elapsed and cannot make a
  // phase look shorter than it was.
  run.started = probe.Now();
  run.result = camera.Start(e);
  // An allowed refusal returns with no samples, so the caller must look at `result` before using
  // them.
  if (run.result < 0 && refusalAllowed) return run;
  if (run.result != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", what, " with ", ccdhost::ResultName(run.result)));
  }
  const double durationS = e.duration / 100.0;
  // Exposing is given as the state before, so a camera found idle at the first poll fails for
  // having skipped the readout phase.
  run.samples = PollUntilIdle(camera, run.started, durationS + probe.ToleranceS(), what, StatusExposing);
  for (const PollSample& s : run.samples) {
    if (s.answer.status != StatusExposing && s.t < run.started + durationS - kClockSlackS) {
      probe.Fail(Str(what, ": reported ", StatusWord(s.answer.status), " ", Seconds(s.t - run.started),
                     " after StartExposure, before the exposure time was over"));
    }
    // Both sides are reduced to yes or no, so any nonzero shutter value counts as open. The flag
    // must match the kind of frame while exposing; the other phases were checked in PollUntilIdle.
    if (s.answer.status == StatusExposing && (s.answer.shutter != 0) != (e.light != 0)) {
      probe.Fail(Str(what, ": reported the shutter ", s.answer.shutter != 0 ? "open" : "closed", " while exposing ",
                     Seconds(s.t - run.started), " after StartExposure"));
    }
  }
  return run;
}

void AbortToIdle(Camera& camera, const std::string& what) {
  Probe& probe = camera.probe();
  const double since = probe.Now();
  for (;;) {
    // Repeated in every pass because one abort and poll end one phase: from exposing it takes two
    // passes, through reading, to reach idle.
    camera.Abort();
    const StatusAnswer a = camera.Poll();
    if (a.status == StatusIdle) return;
    if (probe.Now() - since > probe.ToleranceS()) {
      probe.Fail(Str(what, ": still ", StatusWord(a.status), " ", Seconds(probe.Now() - since),
                     " after the first AbortExposure; it must be idle within ", Seconds(probe.ToleranceS())));
    }
    probe.SleepMs(kPollIntervalMs);
  }
}

// Calls ReadImage until it reports done, checking every answer on the way. `empty` marks a frame
// without pixels, for which the percentage is recorded but not judged.
ReadoutRun ReadOut(Camera& camera, const std::string& what, bool empty) {
  Probe& probe = camera.probe();
  probe.Step("reading out a " + what);
  ReadoutRun run;
  int32_t last = 0;
  while (run.calls < kMaxReadCalls) {
    const ReadAnswer a = camera.Read();
    run.calls += a.calls;
    const std::string at = Str("ReadImage call ", run.calls, " of a ", what);
    if (a.result != ResultOk) probe.Fail(Str(at, " answered ", ccdhost::ResultName(a.result)));
    if (!a.percentWritten) probe.Fail(at + " left the percentage unwritten");
    if (!a.doneWritten) probe.Fail(at + " left the done flag unwritten");
    if (a.done != 0 && a.done != 1) probe.Fail(Str(at, " reported done as ", a.done, "; it is 0 or 1"));
    run.percents.push_back(a.percent);
    // No percentage of nothing is wrong; the readout only has to end.
    if (empty) {
      if (a.done != 0) return run;
      continue;
    }
    if (a.percent < 0 || a.percent > 100) {
      probe.Fail(Str(at, " reported ", a.percent, " %, outside 0 to 100"));
    }
    // Standing still is allowed, going down is not. 100 % without the done flag does not end the
    // loop either, but done at less than 100 % fails.
    if (a.percent < last) {
      probe.Fail(Str(at, ": the percentage went down from ", last, " to ", a.percent));
    }
    last = a.percent;
    if (a.done != 0) {
      if (a.percent != 100) probe.Fail(Str(at, " reported done at ", a.percent, " %"));
      return run;
    }
  }
  // Reached when the call limit is used up, which keeps a module that does not finish from holding
  // the check forever.
  probe.Fail(Str("ReadImage did not report done within ", kMaxReadCalls, " calls for a ", what,
                 " (last at ", last, " %)"));
}

std::vector<uint16_t> TakeFrame(Camera& camera, const Exposure& e) {
  Probe& probe = camera.probe();
  ExposeToIdle(camera, e);
  const std::string what = Describe(e);
  // Widened before multiplying, since 65536 x 65536 would already overflow 32 bits.
  const int64_t pixels = int64_t{e.width} * e.height;
  ReadOut(camera, what, pixels == 0);
  const uint16_t* buffer = camera.Buffer();
  if (buffer == nullptr) probe.Fail("GetImageBuffer is null after the readout of a " + what);
  // A copy, so the frame stays as it was read when the module's buffer is used for the next
  // exposure.
  return std::vector<uint16_t>(buffer, buffer + pixels);
}

// Joins before returning, so `work` may refer to the caller's locals. An exception that escaped it
// would end the process, as for any std::thread.
void OnFreshThread(const std::function<void()>& work) {
  std::thread t([&] {
    Probe::UseLane(1);
    work();
  });
  t.join();
}

// The two run at the same time and in no fixed order, each on its own lane. Both are joined before
// the return.
void OnTwoFreshThreads(const std::function<void()>& first, const std::function<void()>& second) {
  std::thread a([&] {
    Probe::UseLane(1);
    first();
  });
  std::thread b([&] {
    Probe::UseLane(2);
    second();
  });
  a.join();
  b.join();
}

// The pattern depends on the index, so shifted data shows up as well as overwritten data. Index 0
// gives 0xA5C3; index 1 gives 40503 >> 3 = 0x13C6 and so 0xB605. Any other `canary` inverts the
// bits, 0x5A3C at index 0, so a value that happens to equal one pattern differs from the other.
uint16_t CanaryAt(int64_t index, int canary) noexcept {
  const auto base = static_cast<uint16_t>(0xA5C3u ^ (static_cast<uint64_t>(index) * 40503u >> 3));
  return canary == 0 ? base : static_cast<uint16_t>(~base);
}

// Covers `from` up to but not including `to`. The pattern follows the absolute index, so a part of
// a filled range can be checked by itself.
void FillCanary(uint16_t* pixels, int64_t from, int64_t to, int canary) noexcept {
  for (int64_t i = from; i < to; ++i) pixels[i] = CanaryAt(i, canary);
}

int64_t FirstChanged(const uint16_t* pixels, int64_t from, int64_t to, int canary) noexcept {
  for (int64_t i = from; i < to; ++i) {
    if (pixels[i] != CanaryAt(i, canary)) return i;
  }
  return -1;
}

}  // namespace ccdcheck
