// The catalogue in report order.
#include "host/check/checks.h"

namespace ccdcheck {

// The list is built once, on the first call, and the same object is returned for the rest of the
// program, so references to its entries stay valid. The order of the Add calls is the report
// order.
const CheckList& AllChecks() {
  static const CheckList all = [] {
    CheckList checks;
    AddLoadingChecks(checks);
    AddDescriptionChecks(checks);
    AddConnectionChecks(checks);
    AddExposureChecks(checks);
    AddReadoutChecks(checks);
    AddRobustnessChecks(checks);
    AddMemoryChecks(checks);
    AddThreadChecks(checks);
    AddSideEffectChecks(checks);
    AddExpectationChecks(checks);
    return checks;
  }();
  return all;
}

std::vector<CheckInfo> ListChecks() {
  std::vector<CheckInfo> infos;
  for (const CheckDef& def : AllChecks()) infos.push_back(def.info);
  return infos;
}

// Looks the check up by id alone; an id that is not in the catalogue answers false.
bool NeedsExpectations(const CheckInfo& info) {
  for (const CheckDef& def : AllChecks()) {
    if (def.info.id == info.id) return def.needsExpectations;
  }
  return false;
}

const char* VerdictName(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::kPass: return "PASS";
    case Verdict::kWarn: return "WARN";
    case Verdict::kFail: return "FAIL";
    case Verdict::kSkip: return "SKIP";
  }
  // Reached only by a value outside the enum.
  return "FAIL";
}

// Warnings and skips do not count, and an empty list has no failure.
bool AnyFailed(const std::vector<CheckOutcome>& outcomes) noexcept {
  for (const CheckOutcome& o : outcomes) {
    if (o.verdict == Verdict::kFail) return true;
  }
  return false;
}

}  // namespace ccdcheck
