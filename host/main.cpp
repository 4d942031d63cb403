// ccdhost: a reference host that loads a camera module through its two entry
// points and drives it through the camera interface alone.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "host/check/check_command.h"
#include "host/commands/commands.h"
#include "host/session/host_error.h"

int main(int argc, char** argv) {
  CLI::App app{"Reference host for camera modules: describe a module, take frames, autoguide.", "ccdhost"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "ccdhost " CCDHOST_VERSION);

  ccdhost::AddDescribeCommand(app);
  ccdhost::AddExposeCommand(app);
  ccdhost::AddGuideCommand(app);
  ccdhost::AddCheckCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const ccdhost::HostError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ccdhost: error: %s\n", e.what());
    return e.exitStatus();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ccdhost: error: %s\n", e.what());
    return ccdhost::kExitFailure;
  }
  return 0;
}
