// The ccdhost subcommands. Each adds itself, its options and its action to the
// application; main() only calls these.
#ifndef CCDSIM_HOST_COMMANDS_COMMANDS_H
#define CCDSIM_HOST_COMMANDS_COMMANDS_H

#include <CLI/CLI.hpp>

namespace ccdhost {

void AddDescribeCommand(CLI::App& app);
void AddExposeCommand(CLI::App& app);
void AddGuideCommand(CLI::App& app);

}  // namespace ccdhost

#endif
