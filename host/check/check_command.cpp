// Command-line front of the checker.
#include "host/check/check_command.h"

#include <chrono>
#include <iostream>
#include <memory>

#include "host/check/expectations.h"
#include "host/check/report.h"
#include "host/session/host_error.h"
#include "loader/module_image.h"

namespace ccdcheck {

// Runs the selected checks and writes one report to the stream. The result is 1 if an outcome
// failed and 0 otherwise, whichever format is chosen. Options are used as given, so the callback
// below validates them first.
int RunCheckCommand(const CheckOptions& options, bool json, std::ostream& out) {
  // A steady clock keeps the elapsed time right even if the system clock is adjusted during the
  // run.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<CheckOutcome> outcomes = RunChecks(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (json) {
    // Module chatter in "output" need not be valid UTF-8.
    out << ReportJson(options.modulePath, outcomes, seconds).dump(2, ' ', false,
                                                                    nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  } else {
    WriteTextReport(out, options.modulePath, outcomes, seconds);
  }
  return AnyFailed(outcomes) ? 1 : 0;
}

}  // namespace ccdcheck

// Only declares the subcommand and binds its options; the work happens in the callback, once
// parsing has filled the settings.
void ccdhost::AddCheckCommand(CLI::App& app) {
  struct Settings {
    ccdcheck::CheckOptions options;
    bool json = false;
    bool list = false;
    std::string expectPath;
  };
  // The options bind to these fields by reference and are written during parsing, after this
  // function has returned. The callback's copy of the pointer keeps the fields alive until then; a
  // local struct would dangle.
  auto settings = std::make_shared<Settings>();
  CLI::App* check = app.add_subcommand(
      "check", "Check a camera module against the interface's contract, each check in its own process");
  // Not marked as required, because --list works without a module; the callback enforces it for a
  // real run.
  CLI::Option* module = check->add_option("--module", settings->options.modulePath, "camera module to check")
                            ->type_name("PATH");
  CLI::Option* list = check->add_flag("--list", settings->list, "list the checks and exit");
  module->excludes(list);
  check->add_flag("--json", settings->json, "write the report as JSON");
  check->add_option("--expect", settings->expectPath,
                    "also check the module's own behaviour as pinned in this JSON file (the expect checks)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  check->add_option("--only", settings->options.only,
                    "run only the checks whose id starts with PREFIX, e.g. readout or exposure.abort (repeatable)")
      ->type_name("PREFIX");
  check->add_option("--jobs", settings->options.jobs, "checks run at the same time, each in its own process")
      ->type_name("N")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  // The lower bound of 1 means the factor can lengthen the limits but not shorten them.
  check->add_option("--timeout-scale", settings->options.timeScale,
                    "multiply every time limit: 0.1 s per status poll, 1 s per other call, the tolerance")
      ->type_name("FACTOR")
      ->check(CLI::Range(1.0, 100.0))
      ->capture_default_str();
  check->add_option("--tolerance", settings->options.toleranceS,
                    "seconds beyond an exposure's duration within which the camera must be idle again")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  check->callback([settings] {
    if (settings->list) {
      for (const ccdcheck::CheckInfo& info : ccdcheck::ListChecks()) {
        std::cout << info.id << "  " << info.title << "\n";
      }
      return;
    }
    // Reached only without --list, so a missing or empty path is reported here as a usage error.
    if (settings->options.modulePath.empty()) throw CLI::RequiredError("--module");
    // A file that is no module of this platform and architecture is nothing to
    // judge: the same exit as any host that cannot load it, with the reason.
    if (const std::string problem = ccdhost::ImageProblem(settings->options.modulePath); !problem.empty()) {
      throw ccdhost::HostError("'" + settings->options.modulePath + "' is not a loadable module: " + problem,
                               ccdhost::kExitModuleError);
    }
    // Loaded before the selection test below, which depends on whether expectations are present. A
    // load error is reported against --expect as a bad argument.
    if (!settings->expectPath.empty()) {
      try {
        settings->options.expect =
            std::make_shared<const ccdcheck::Expectations>(ccdcheck::LoadExpectations(settings->expectPath));
      } catch (const std::runtime_error& e) {
        throw CLI::ValidationError("--expect", e.what());
      }
    }
    // Guards against a run that checks nothing. With "--only expect." but no --expect, checks that
    // need expectations are not runnable, so a matching prefix alone does not count.
    bool any = false;
    for (const ccdcheck::CheckInfo& info : ccdcheck::ListChecks()) {
      const bool runnable = settings->options.expect != nullptr || !ccdcheck::NeedsExpectations(info);
      any = any || (runnable && IsSelected(info, settings->options.only));
    }
    if (!any) throw CLI::ValidationError("--only", "matches no check that runs; --list shows them (expect.* need --expect)");
    const int status = ccdcheck::RunCheckCommand(settings->options, settings->json, std::cout);
    // Flushed before the throw, so the report is written out before a failing status leaves the
    // callback as an exception.
    std::cout.flush();
    // The callback returns nothing, so the exception carries the status: 1 after a failed check,
    // while 0 returns normally.
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
