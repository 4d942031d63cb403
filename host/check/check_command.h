// `ccdhost check`: checks a camera module against the interface's contract.
#ifndef CCDSIM_HOST_CHECK_CHECK_COMMAND_H
#define CCDSIM_HOST_CHECK_CHECK_COMMAND_H

#include <ostream>

#include <CLI/CLI.hpp>

#include "host/check/checker.h"

namespace ccdcheck {

// Runs the checks and writes the report (JSON when `json`). Returns the exit
// status: 0 when no check failed, 1 otherwise.
int RunCheckCommand(const CheckOptions& options, bool json, std::ostream& out);

}  // namespace ccdcheck

namespace ccdhost {

// Adds the "check" subcommand. A failed check ends the program with status 1
// through CLI::RuntimeError.
void AddCheckCommand(CLI::App& app);

}  // namespace ccdhost

#endif
