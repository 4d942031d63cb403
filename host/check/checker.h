// The conformance checker's public face: which checks exist, how a run is
// configured, and what each check concluded about a module.
#ifndef CCDSIM_HOST_CHECK_CHECKER_H
#define CCDSIM_HOST_CHECK_CHECKER_H

#include <memory>
#include <string>
#include <vector>

namespace ccdcheck {

enum class Verdict { kPass, kWarn, kFail, kSkip };

struct Expectations;

// "PASS", "WARN", "FAIL", "SKIP".
const char* VerdictName(Verdict verdict) noexcept;

struct CheckInfo {
  std::string id;     // "<group>.<name>", e.g. "readout.full_frame"
  std::string group;  // display name of the group, e.g. "Readout"
  std::string title;  // what the check establishes, one line
};

struct CheckOptions {
  std::string modulePath;
  // Checks whose id equals or starts with one of these; all when empty.
  std::vector<std::string> only;
  int jobs = 48;  // checks whose child processes run at the same time (most of them wait)
  // Multiplies every time limit; for slow machines and sanitizer builds.
  double timeScale = 1.0;
  // Slack, in seconds, beyond an exposure's duration for reaching idle.
  double toleranceS = 5.0;
  // A module's own behaviour to pin (--expect); the expect checks run only with it.
  std::shared_ptr<const Expectations> expect;
};

struct CheckOutcome {
  CheckInfo info;
  Verdict verdict = Verdict::kSkip;
  std::string reason;  // one line, also for PASS
  std::string output;  // what the child printed (module chatter, sanitizer reports)
  double seconds = 0.0;
};

std::vector<CheckInfo> ListChecks();

// Whether the check runs only with an expectations file.
bool NeedsExpectations(const CheckInfo& info);

// Whether `only` (as in CheckOptions) selects the check.
bool IsSelected(const CheckInfo& info, const std::vector<std::string>& only);

// Runs every selected check in its own child process and returns the outcomes in
// list order. Never loads the module into the calling process.
std::vector<CheckOutcome> RunChecks(const CheckOptions& options);

bool AnyFailed(const std::vector<CheckOutcome>& outcomes) noexcept;

}  // namespace ccdcheck

#endif
