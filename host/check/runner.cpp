// Runs each check in a child process of its own (see child_process.h): the
// child reports over a pipe, the parent watches the time limits, kills a child
// that overruns them, and turns a crash or an early exit into a FAIL that names
// the call in progress.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/check/checker.h"
#include "host/check/checks.h"
#include "host/check/child_process.h"
#include "host/check/probe.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

using Clock = std::chrono::steady_clock;

// Captured child output kept per check, in bytes (the end is kept).
constexpr size_t kOutputKept = 64 * 1024;
// Whole-check limit before scaling, in seconds, on top of a few tolerances.
constexpr double kCheckBudgetS = 30.0;
constexpr double kCheckBudgetTolerances = 4.0;
// Longest sleep of the watch loop, in milliseconds: bounds the delay in reaping.
constexpr int kWatchTickMs = 20;

double Since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

Clock::time_point After(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct LaneCall {
  bool inCall = false;
  std::string call;
  double limitS = 0.0;
  Clock::time_point started;
  Clock::time_point deadline;
};

struct Child {
  size_t index = 0;
  std::unique_ptr<ChildProcess> process;
  Clock::time_point started;
  Clock::time_point checkDeadline;
  double checkBudgetS = 0.0;

  std::array<LaneCall, kLanes> lanes;
  int lastLane = -1;  // of the call that started last
  std::string step;
  std::string pending;  // an unfinished line from the channel
  std::vector<std::string> findings;

  bool haveResult = false;
  Verdict verdict = Verdict::kFail;
  std::string reason;
  std::string captured;
  std::string killedBecause;
};

void Launch(Child& child, const CheckDef& def, const CheckContext& context) {
  child.process = StartChild(def, context);
  child.started = Clock::now();
  child.checkBudgetS = (kCheckBudgetS + kCheckBudgetTolerances * context.toleranceS) * context.timeScale;
  child.checkDeadline = After(child.started, child.checkBudgetS);
}

Verdict ParseVerdict(const std::string& word) {
  if (word == "PASS") return Verdict::kPass;
  if (word == "WARN") return Verdict::kWarn;
  if (word == "SKIP") return Verdict::kSkip;
  return Verdict::kFail;
}

// The lane a message starts with; `rest` is set past it.
int LaneOf(const char* text, char** rest = nullptr) {
  const long lane = std::strtol(text, rest, 10);
  return lane >= 0 && lane < kLanes ? static_cast<int>(lane) : 0;
}

void HandleLine(Child& child, const std::string& line, Clock::time_point now) {
  if (line.size() < 2) return;
  const std::string payload = line.substr(2);
  switch (line[0]) {
    case kMsgCall: {
      char* end = nullptr;
      const int lane = LaneOf(payload.c_str(), &end);
      LaneCall& c = child.lanes[static_cast<size_t>(lane)];
      c.limitS = std::strtod(end, &end) / 1000.0;
      c.call = *end == ' ' ? std::string(end + 1) : std::string(end);
      c.inCall = true;
      c.started = now;
      c.deadline = After(now, c.limitS + std::max(ccdhost::kHangGraceS, c.limitS));
      child.lastLane = lane;
      break;
    }
    case kMsgReturn: child.lanes[static_cast<size_t>(LaneOf(payload.c_str()))].inCall = false; break;
    case kMsgStep: child.step = payload; break;
    case kMsgFinding: child.findings.push_back(payload); break;
    case kMsgResult:
      if (!child.haveResult) {
        const size_t space = payload.find(' ');
        child.haveResult = true;
        child.verdict = ParseVerdict(payload.substr(0, space));
        child.reason = space == std::string::npos ? "" : payload.substr(space + 1);
      }
      break;
    default: break;
  }
}

// Takes what the child sent: whole lines of its messages, and its output.
void Drain(Child& child) {
  const size_t before = child.pending.size();
  child.process->Read(child.pending, child.captured);
  if (child.captured.size() > 2 * kOutputKept) child.captured.erase(0, child.captured.size() - kOutputKept);
  if (child.pending.size() == before) return;
  size_t end;
  while ((end = child.pending.find('\n')) != std::string::npos) {
    HandleLine(child, child.pending.substr(0, end), Clock::now());
    child.pending.erase(0, end + 1);
  }
}

std::string OnLane(int lane) { return lane > 0 ? Str(" on thread ", lane) : ""; }

// Where the child was: in the call that started last of those still running,
// else after the last call that started.
std::string Where(const Child& child) {
  const std::string step = child.step.empty() ? "" : " (" + child.step + ")";
  int running = -1;
  for (int lane = 0; lane < kLanes; ++lane) {
    const LaneCall& c = child.lanes[static_cast<size_t>(lane)];
    if (c.inCall && (running < 0 || c.started > child.lanes[static_cast<size_t>(running)].started)) running = lane;
  }
  if (running >= 0) return "in " + child.lanes[static_cast<size_t>(running)].call + OnLane(running) + step;
  if (child.lastLane >= 0) {
    return "after " + child.lanes[static_cast<size_t>(child.lastLane)].call + OnLane(child.lastLane) + " returned" +
           step;
  }
  if (!child.step.empty()) return "while " + child.step + ", before its first call";
  return "before its first call";
}

// The sanitizer's one-line summary, when the child printed one.
std::string SanitizerSummary(const std::string& output) {
  for (const char* marker : {"SUMMARY: ", "runtime error: "}) {
    const size_t at = output.find(marker);
    if (at == std::string::npos) continue;
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = output.find('\n', at);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

CheckOutcome Conclude(Child& child, const CheckDef& def, const ChildEnd& end, Clock::time_point now) {
  CheckOutcome o;
  o.info = def.info;
  o.seconds = Since(child.started, now);
  o.output = child.captured.size() > kOutputKept ? child.captured.substr(child.captured.size() - kOutputKept)
                                                : child.captured;
  if (!child.killedBecause.empty()) {
    o.verdict = Verdict::kFail;
    o.reason = child.killedBecause;
  } else if (child.haveResult) {
    o.verdict = child.verdict;
    o.reason = child.reason;
  } else {
    o.verdict = Verdict::kFail;
    const std::string summary = SanitizerSummary(o.output);
    if (end.crashed) {
      o.reason = Str("crashed (", end.cause, ") ", Where(child));
    } else if (!summary.empty()) {
      // A sanitizer ends the process itself, with a status of its own.
      o.reason = Str("crashed (sanitizer report) ", Where(child));
    } else {
      o.reason = Str("the process ended with exit status ", end.exitStatus, " ", Where(child));
    }
    if (!summary.empty()) o.reason += ": " + summary;
  }
  // Cases that failed before the child was lost are still findings.
  if (o.verdict == Verdict::kFail && !child.haveResult && !child.findings.empty()) {
    std::string earlier;
    for (const std::string& f : child.findings) earlier += (earlier.empty() ? "" : "; ") + f;
    o.reason += "; before that: " + earlier;
  }
  return o;
}

void Kill(Child& child, const std::string& why) {
  child.killedBecause = why;
  child.process->Kill();
}

void WatchDeadlines(Child& child, Clock::time_point now) {
  if (!child.killedBecause.empty()) return;
  for (int lane = 0; lane < kLanes; ++lane) {
    const LaneCall& c = child.lanes[static_cast<size_t>(lane)];
    if (c.inCall && now > c.deadline) {
      Kill(child, Str(c.call, OnLane(lane), " did not return within ", Seconds(Since(c.started, now)), " (limit ",
                      Seconds(c.limitS), ")", child.step.empty() ? "" : ", during " + child.step));
      return;
    }
  }
  if (now > child.checkDeadline) {
    Kill(child, Str("the check did not finish within ", Seconds(child.checkBudgetS), ", last ", Where(child)));
  }
}

// Runs the checks of `queue`, `jobs` at a time, and returns their outcomes in order.
std::vector<CheckOutcome> RunQueue(const std::vector<const CheckDef*>& queue, const CheckContext& context,
                                   size_t jobs) {
  std::vector<CheckOutcome> outcomes(queue.size());
  std::vector<Child> running;
  size_t next = 0;

  while (next < queue.size() || !running.empty()) {
    while (running.size() < jobs && next < queue.size()) {
      Child child;
      child.index = next;
      Launch(child, *queue[next], context);
      running.push_back(std::move(child));
      ++next;
    }

    std::vector<ChildProcess*> processes;
    for (const Child& c : running) processes.push_back(c.process.get());
    WaitForChildren(processes, kWatchTickMs);

    const Clock::time_point now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
      Child& c = *it;
      Drain(c);
      WatchDeadlines(c, now);
      // A killed child is waited for at once; it cannot refuse to end.
      const std::optional<ChildEnd> end = c.process->Ended(!c.killedBecause.empty());
      if (!end) {
        ++it;
        continue;
      }
      Drain(c);
      outcomes[c.index] = Conclude(c, *queue[c.index], *end, Clock::now());
      it = running.erase(it);
    }
  }
  return outcomes;
}

// Loads the module and finds both entry points, in a child of its own.
std::string LoadsAtAll(Probe& probe) {
  LoadOrSkip(probe);
  return "loads";
}

const CheckDef& Preflight() {
  static const CheckDef loads{{"loading.preflight", "Loading", "the module loads"}, LoadsAtAll};
  return loads;
}

}  // namespace

const CheckDef* FindCheck(const std::string& id) {
  if (id == Preflight().info.id) return &Preflight();
  for (const CheckDef& def : AllChecks()) {
    if (def.info.id == id) return &def;
  }
  return nullptr;
}

[[noreturn]] void RunCheckHere(const CheckDef& def, const CheckContext& context, int channel) {
  Probe probe(channel, context);
  std::string reason;
  try {
    reason = def.run(probe);
  } catch (const std::exception& e) {
    probe.Fail(std::string("the checker itself failed: ") + e.what());
  }
  probe.Finish(reason);
}

bool IsSelected(const CheckInfo& info, const std::vector<std::string>& only) {
  if (only.empty()) return true;
  for (const std::string& prefix : only) {
    if (info.id.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::vector<CheckOutcome> RunChecks(const CheckOptions& options) {
  const CheckContext context{options.modulePath, std::max(options.timeScale, 1.0), std::max(options.toleranceS, 0.0),
                             options.expect.get()};
  std::vector<const CheckDef*> queue;
  bool needsModule = false;
  for (const CheckDef& def : AllChecks()) {
    if (!IsSelected(def.info, options.only) || (def.needsExpectations && options.expect == nullptr)) continue;
    queue.push_back(&def);
    needsModule = needsModule || def.needsModule;
  }
  // A module that cannot be loaded fails the loading checks; the rest are skipped.
  std::string unloadable;
  std::vector<CheckOutcome> outcomes;
  if (needsModule) {
    const CheckOutcome preflight = RunQueue({&Preflight()}, context, 1).front();
    if (preflight.verdict != Verdict::kPass) {
      // A clean refusal says so already; a crash or hang says only where.
      unloadable = preflight.verdict == Verdict::kSkip ? preflight.reason : "the module does not load: " + preflight.reason;
      // The run must fail even when the selection holds no loading check to say why.
      const bool reported = std::any_of(queue.begin(), queue.end(), [](const CheckDef* d) { return !d->needsModule; });
      if (!reported) {
        CheckOutcome failed = preflight;
        failed.verdict = Verdict::kFail;
        outcomes.push_back(std::move(failed));
      }
    }
  }
  std::vector<const CheckDef*> runnable;
  for (const CheckDef* def : queue) {
    if (unloadable.empty() || !def->needsModule) runnable.push_back(def);
  }
  const std::vector<CheckOutcome> ran = RunQueue(runnable, context, static_cast<size_t>(std::max(options.jobs, 1)));
  size_t next = 0;
  for (const CheckDef* def : queue) {
    if (unloadable.empty() || !def->needsModule) {
      outcomes.push_back(ran[next++]);
      continue;
    }
    CheckOutcome skipped;
    skipped.info = def->info;
    skipped.verdict = Verdict::kSkip;
    skipped.reason = unloadable;
    outcomes.push_back(std::move(skipped));
  }
  return outcomes;
}

}  // namespace ccdcheck
