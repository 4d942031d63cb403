// ccdhost: a reference host that loads a camera module through its two entry
// points and drives it through the camera interface alone.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#if CCDHOST_CHECK
#include "host/check/check_command.h"
#include "host/check/child_process.h"
#endif
#include "host/commands/commands.h"
#include "host/session/host_error.h"
#include "loader/module_loader.h"

int main(int argc, char** argv) {
#if CCDHOST_CHECK
  // Where there is no fork, each check runs in this program started again.
  ccdcheck::RunChildIfAsked(argc, argv);
#endif
#if CCDHOST_IMAGING
  CLI::App app{"Reference host for camera modules: describe a module, take frames, autoguide.", "ccdhost"};
#else
  CLI::App app{"Reference host for camera modules: describe a module, check it.", "ccdhost"};
  app.footer(
      "expose and guide are not in this build: they write FITS files, PNG quick-looks and plots through cfitsio "
      "and cairo, which are not built for Windows. The Linux ccdhost has them.");
#endif
  app.require_subcommand(1);
  app.set_version_flag("--version", "ccdhost " CCDHOST_VERSION);

  ccdhost::AddDescribeCommand(app);
#if CCDHOST_IMAGING
  ccdhost::AddExposeCommand(app);
  ccdhost::AddGuideCommand(app);
#endif
#if CCDHOST_CHECK
  ccdhost::AddCheckCommand(app);
#endif
  // Every command's module path is looked at before anything opens it: a FIFO
  // there would hold describe, expose and check for good.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    if (CLI::Option* module = command->get_option_no_throw("--module")) {
      module->each([](const std::string& path) {
        if (std::string problem = ccdhost::ModuleFileProblem(path); !problem.empty()) {
          throw ccdhost::HostError(problem, ccdhost::kExitModuleError);
        }
      });
    }
  }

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
