// The child-process side of one check: every call into the module goes through
// Probe::Call, which tells the parent what is running (so a crash or a hang is
// attributed) and fails the check when the call overruns its time limit.
#ifndef CCDSIM_HOST_CHECK_PROBE_H
#define CCDSIM_HOST_CHECK_PROBE_H

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "loader/call_limits.h"

namespace ccdcheck {

// Time limits of calls into the module, before scaling: the drivers' own
// (loader/call_limits.h), so a module that passes here is not killed there.
enum class CallKind {
  kPoll,   // GetStatus
  kCall,   // every other operation
  kDelay,  // WaitDelay, which may hold the caller on purpose
};
double BaseLimitS(CallKind kind) noexcept;

struct Expectations;

struct CheckContext {
  std::string modulePath;
  double timeScale = 1.0;
  double toleranceS = ccdhost::kExposureToleranceS;
  const Expectations* expect = nullptr;  // null without --expect
};

// Messages from child to parent, one line each: a tag letter, a space, a payload.
enum : char {
  kMsgCall = 'C',     // "<lane> <limit in ms> <operation>": entering the module
  kMsgReturn = 'D',   // "<lane>": the module returned
  kMsgStep = 'S',     // what the checker itself is doing now
  kMsgFinding = 'F',  // a case that failed; the check goes on with the next case
  kMsgResult = 'R',   // "<verdict> <reason>": the check's conclusion
};

// Threads of one check that call into the module at the same time, each with
// its own call in progress: 0 is the check's own thread.
inline constexpr int kLanes = 3;

template <typename... Parts>
std::string Str(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// "0.12 s"
std::string Seconds(double s);

class Probe {
 public:
  Probe(int channelFd, CheckContext context);

  const CheckContext& context() const noexcept { return context_; }
  // The scaled limit for one call of this kind, in seconds.
  double LimitS(CallKind kind) const noexcept;
  // Scaled slack beyond an exposure's duration for reaching idle, in seconds.
  double ToleranceS() const noexcept { return context_.toleranceS * context_.timeScale; }
  // Seconds since this probe was made (a steady clock).
  double Now() const noexcept;
  void SleepMs(int ms) const noexcept;

  // Runs `call` (a lambda around one module operation) under the limit of `kind`.
  template <typename F>
  decltype(auto) Call(const char* operation, CallKind kind, F&& call) {
    const double start = BeginCall(operation, kind);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(call)();
      EndCall(operation, kind, start);
    } else {
      auto result = std::forward<F>(call)();
      EndCall(operation, kind, start);
      return result;
    }
  }

  // Names the scenario or the checker's own work, for crash and hang reports.
  void Step(const std::string& what);
  // Recorded; the check ends as WARN instead of PASS unless it fails.
  void Warn(const std::string& why);

  // Runs one case of a table on the check's own thread, named as the step: a
  // failure inside it is recorded and ends only this case, so every failing
  // case is reported.
  template <typename F>
  void Case(const std::string& label, F&& body) {
    Step(label);
    ++cases_;
    const bool outer = inCase_;
    std::string outerLabel = std::move(caseLabel_);
    inCase_ = true;
    caseLabel_ = label;
    try {
      std::forward<F>(body)();
    } catch (const CaseFailure&) {
      ++failedCases_;
    }
    inCase_ = outer;
    caseLabel_ = std::move(outerLabel);
  }

  // Calls from the thread that declares this go out on `lane` (1 to kLanes - 1).
  static void UseLane(int lane) noexcept;

  // Each sends the check's conclusion and ends the child at once: whatever the
  // module would do while its objects are torn down cannot change the verdict.
  [[noreturn]] void Fail(const std::string& why);
  [[noreturn]] void Skip(const std::string& why);
  [[noreturn]] void Finish(const std::string& passReason);

 private:
  double BeginCall(const char* operation, CallKind kind);
  void EndCall(const char* operation, CallKind kind, double start);
  void Send(char tag, const std::string& payload);
  [[noreturn]] void Conclude(const char* verdict, const std::string& reason);
  void RecordFinding(const std::string& why);
  [[noreturn]] void ConcludeFindings();

  // Thrown once the finding is recorded: teardown while it unwinds may crash.
  struct CaseFailure {};

  int channel_;
  CheckContext context_;
  std::chrono::steady_clock::time_point origin_;
  std::thread::id owner_;
  std::mutex mutex_;      // warnings and findings may come from several threads
  std::mutex sendMutex_;  // one line at a time on the channel
  std::vector<std::string> warnings_;
  std::vector<std::string> findings_;
  int cases_ = 0;
  int failedCases_ = 0;
  bool inCase_ = false;
  std::string caseLabel_;
};

}  // namespace ccdcheck

#endif
