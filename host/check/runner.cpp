// Runs each check in a forked child: the child reports over a pipe, the parent
// watches the time limits, kills a child that overruns them, and turns a crash
// or an early exit into a FAIL that names the call in progress.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/check/checker.h"
#include "host/check/checks.h"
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
// A call that has not returned by its limit plus this much (at least) is hung.
constexpr double kHangGraceS = 1.0;
// Longest sleep of the watch loop, in milliseconds: bounds the delay in reaping.
constexpr int kWatchTickMs = 20;
// The channel's descriptor in the child.
constexpr int kChildChannelFd = 3;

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
  pid_t pid = -1;
  int channel = -1;
  int output = -1;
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

[[noreturn]] void RunInChild(const CheckDef& def, const CheckContext& context, int channel, int output,
                             pid_t parent) {
  ::setpgid(0, 0);
  // Killing the checker must not leave children polling a camera.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::dup2(channel, kChildChannelFd);
  // Nothing else of the parent's: other children's pipes stay out of reach.
  ::close_range(kChildChannelFd + 1, ~0U, 0);
  Probe probe(kChildChannelFd, context);
  std::string reason;
  try {
    reason = def.run(probe);
  } catch (const std::exception& e) {
    probe.Fail(std::string("the checker itself failed: ") + e.what());
  }
  probe.Finish(reason);
}

void Launch(Child& child, const CheckDef& def, const CheckContext& context) {
  int channel[2];
  int output[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) RunInChild(def, context, channel[1], output[1], parent);
  ::setpgid(pid, pid);
  ::close(channel[1]);
  ::close(output[1]);
  ::fcntl(channel[0], F_SETFL, O_NONBLOCK);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  child.pid = pid;
  child.channel = channel[0];
  child.output = output[0];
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
      c.deadline = After(now, c.limitS + std::max(kHangGraceS, c.limitS));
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

// Reads what is there; closes the descriptor at end of file.
void Drain(Child& child, int& fd, bool isChannel) {
  char buffer[8192];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (isChannel) {
        child.pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = child.pending.find('\n')) != std::string::npos) {
          HandleLine(child, child.pending.substr(0, end), Clock::now());
          child.pending.erase(0, end + 1);
        }
      } else {
        child.captured.append(buffer, static_cast<size_t>(n));
        if (child.captured.size() > 2 * kOutputKept) child.captured.erase(0, child.captured.size() - kOutputKept);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd);
    fd = -1;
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

std::string SignalText(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : Str("signal ", sig);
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

CheckOutcome Conclude(Child& child, const CheckDef& def, int status, Clock::time_point now) {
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
    if (WIFSIGNALED(status)) {
      o.reason = Str("crashed (", SignalText(WTERMSIG(status)), ") ", Where(child));
    } else if (!summary.empty()) {
      // A sanitizer ends the process itself, with a status of its own.
      o.reason = Str("crashed (sanitizer report) ", Where(child));
    } else {
      o.reason = Str("the process ended with exit status ", WEXITSTATUS(status), " ", Where(child));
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
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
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

    std::vector<pollfd> fds;
    for (const Child& c : running) {
      if (c.channel >= 0) fds.push_back({c.channel, POLLIN, 0});
      if (c.output >= 0) fds.push_back({c.output, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), kWatchTickMs);

    const Clock::time_point now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
      Child& c = *it;
      Drain(c, c.channel, true);
      Drain(c, c.output, false);
      WatchDeadlines(c, now);
      int status = 0;
      // A killed child is reaped at once; SIGKILL cannot be ignored.
      const pid_t reaped = ::waitpid(c.pid, &status, c.killedBecause.empty() ? WNOHANG : 0);
      if (reaped != c.pid) {
        ++it;
        continue;
      }
      Drain(c, c.channel, true);
      Drain(c, c.output, false);
      // Whatever the child started lives in its process group; none of it outlives the check.
      ::kill(-c.pid, SIGKILL);
      for (int* fd : {&c.channel, &c.output}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      outcomes[c.index] = Conclude(c, *queue[c.index], status, Clock::now());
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

}  // namespace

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
    static const CheckDef loads{{"loading.preflight", "Loading", "the module loads"}, LoadsAtAll};
    const CheckOutcome preflight = RunQueue({&loads}, context, 1).front();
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
