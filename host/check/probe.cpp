// Child-side reporting over the pipe to the parent.
#include "host/check/probe.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "host/check/child_process.h"

namespace ccdcheck {
namespace {

// Turns module calls, steps, findings and the verdict into one-line messages to the parent, and
// ends the child once a verdict is sent. BeginCall and EndCall bracket a module call and tag both
// messages with the calling thread's lane, kept in this thread-local. Failures gather in
// findings_, from where Fail either unwinds to the enclosing case or concludes the check, and
// Finish picks the verdict from what was gathered. One mutex guards the gathered texts and another
// the channel; the first is released before anything is sent.
thread_local int tLane = 0;

}  // namespace

// With three lanes, 1 and 2 are kept; 3 or -1 falls back to lane 0.
void Probe::UseLane(int lane) noexcept { tLane = lane > 0 && lane < kLanes ? lane : 0; }

double BaseLimitS(CallKind kind) noexcept {
  switch (kind) {
    case CallKind::kPoll: return ccdhost::LimitS(ccdhost::CallLimit::kStatus);
    case CallKind::kCall: return ccdhost::LimitS(ccdhost::CallLimit::kCall);
    case CallKind::kDelay: return ccdhost::LimitS(ccdhost::CallLimit::kDelay);
  }
  return ccdhost::LimitS(ccdhost::CallLimit::kCall);
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10.0 ? "%.2f s" : "%.1f s", s);
  return text;
}

Probe::Probe(int channelFd, CheckContext context)
    : channel_(channelFd),
      context_(std::move(context)),
      origin_(std::chrono::steady_clock::now()),
      owner_(std::this_thread::get_id()) {}

double Probe::LimitS(CallKind kind) const noexcept { return BaseLimitS(kind) * context_.timeScale; }

double Probe::Now() const noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

void Probe::SleepMs(int ms) const noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Announced before the module is entered, so a crash inside it can be attributed. The clock is
// read after the message, which keeps the pipe write out of the measured time.
double Probe::BeginCall(const char* operation, CallKind kind) {
  Send(kMsgCall, Str(tLane, ' ', static_cast<long>(LimitS(kind) * 1000.0), ' ', operation));
  return Now();
}

// The time is taken before the message is sent, so waiting for the channel does not count against
// the module. The return is reported even for an overrun, ahead of the failure.
void Probe::EndCall(const char* operation, CallKind kind, double start) {
  const double took = Now() - start;
  Send(kMsgReturn, Str(tLane));
  if (took > LimitS(kind)) {
    Fail(Str(operation, " took ", Seconds(took), "; it must answer within ", Seconds(LimitS(kind))));
  }
}

void Probe::Step(const std::string& what) { Send(kMsgStep, what); }

void Probe::Warn(const std::string& why) {
  const std::lock_guard lock(mutex_);
  warnings_.push_back(why);
}

// Does not return: it throws to Case or exits the process. A failure on another thread concludes
// the whole check even while a case is running.
void Probe::Fail(const std::string& why) {
  // Unwinding is only for a case on the check's own thread, and never from a
  // destructor that runs while another failure unwinds.
  if (inCase_ && std::this_thread::get_id() == owner_ && std::uncaught_exceptions() == 0) {
    RecordFinding(caseLabel_ + ": " + why);
    throw CaseFailure{};
  }
  RecordFinding(why);
  ConcludeFindings();
}

void Probe::RecordFinding(const std::string& why) {
  {
    const std::lock_guard lock(mutex_);
    findings_.push_back(why);
  }
  Send(kMsgFinding, why);
}

void Probe::ConcludeFindings() {
  std::string joined;
  size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const std::string& f : findings_) joined += (joined.empty() ? "" : "; ") + f;
    count = findings_.size();
  }
  // Case counts a failure when it catches one, so equal numbers mean that each finding came from a
  // case: 2 findings in 8 cases give "2 of 8 cases failed: ...". A finding from outside a case
  // breaks the equality and drops the prefix.
  if (failedCases_ > 0 && static_cast<size_t>(failedCases_) == count) {
    joined = Str(count, " of ", cases_, " cases failed: ", joined);
  }
  Conclude("FAIL", joined);
}

void Probe::Skip(const std::string& why) { Conclude("SKIP", why); }

void Probe::Finish(const std::string& passReason) {
  bool failed = false;
  {
    const std::lock_guard lock(mutex_);
    // Only the flag leaves the locked block, because ConcludeFindings takes the same non-recursive
    // mutex.
    failed = !findings_.empty();
  }
  if (failed) ConcludeFindings();
  if (warnings_.empty()) Conclude("PASS", passReason);
  std::string joined;
  for (const std::string& w : warnings_) joined += (joined.empty() ? "" : "; ") + w;
  Conclude("WARN", joined);
}

void Probe::Conclude(const char* verdict, const std::string& reason) {
  Send(kMsgResult, Str(verdict, ' ', reason));
  // The exit code is 0 for a FAIL too: the verdict travels in the message, not in the status.
  std::_Exit(0);
}

void Probe::Send(char tag, const std::string& payload) {
  std::string line;
  line.reserve(payload.size() + 3);
  line += tag;
  line += ' ';
  // A line break in the payload would split one message into two, so it becomes a space.
  for (char c : payload) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const std::lock_guard lock(sendMutex_);
  // The parent is gone: nobody is left to report to.
  if (!WriteToParent(channel_, line.data(), line.size())) std::_Exit(1);
}

}  // namespace ccdcheck
