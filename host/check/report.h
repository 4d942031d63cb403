// The checker's report: aligned text for people, JSON for programs.
#ifndef CCDSIM_HOST_CHECK_REPORT_H
#define CCDSIM_HOST_CHECK_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/check/checker.h"

namespace ccdcheck {

// One line per check under its group's heading, then a one-line summary.
void WriteTextReport(std::ostream& out, const std::string& modulePath, const std::vector<CheckOutcome>& outcomes,
                     double seconds);

// {"module", "passed", "seconds", "summary": {"pass", "warn", "fail", "skip"},
//  "checks": [{"id", "group", "title", "result", "reason", "seconds", "output"}]}
nlohmann::ordered_json ReportJson(const std::string& modulePath, const std::vector<CheckOutcome>& outcomes, double seconds);

}  // namespace ccdcheck

#endif
