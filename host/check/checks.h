// The catalogue of checks, one function per group; each check runs in its own
// child process and returns the reason for its PASS, or ends through the Probe.
#ifndef CCDSIM_HOST_CHECK_CHECKS_H
#define CCDSIM_HOST_CHECK_CHECKS_H

#include <functional>
#include <string>
#include <vector>

#include "host/check/checker.h"
#include "host/check/probe.h"

namespace ccdcheck {

struct CheckDef {
  CheckInfo info;
  std::function<std::string(Probe&)> run;
  bool needsModule = true;         // skipped when the module does not load
  bool needsExpectations = false;  // runs only with --expect
};

using CheckList = std::vector<CheckDef>;

void AddLoadingChecks(CheckList& checks);
void AddDescriptionChecks(CheckList& checks);
void AddConnectionChecks(CheckList& checks);
void AddExposureChecks(CheckList& checks);
void AddReadoutChecks(CheckList& checks);
void AddRobustnessChecks(CheckList& checks);
void AddMemoryChecks(CheckList& checks);
void AddThreadChecks(CheckList& checks);
void AddSideEffectChecks(CheckList& checks);
void AddExpectationChecks(CheckList& checks);

// Every check, in report order.
const CheckList& AllChecks();

}  // namespace ccdcheck

#endif
