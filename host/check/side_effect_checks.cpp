// Side effects: a module shares its host's process, so it must leave what the
// process owns as it was (process_state.h says what is watched on each
// platform), and standard output alone, which is the INDI driver's protocol
// channel. None of it breaks the interface, so each is a
// warning.
#include <cstdio>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/process_state.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kSessionExposure = 10;
// Characters of the module's standard output quoted in the warning.
constexpr size_t kQuoted = 60;

void WarnChanges(Probe& probe, const ProcessState& before, const ProcessState& after, const char* when) {
  for (const auto& [what, value] : after) {
    const auto was = before.find(what);
    if (was == before.end() || was->second == value) continue;
    probe.Warn(Str(when, " the module changed ", what, " from ", was->second, " to ", value));
  }
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > kQuoted) line = line.substr(0, kQuoted) + "...";
  return line;
}

std::string ProcessWide(Probe& probe) {
  probe.Step("recording the process's state before loading the module");
  const ProcessState initial = CaptureProcessState();
  StdoutCapture capture;
  std::string written;
  // Unloaded at the end of the block.
  {
    auto module = LoadOrSkip(probe);
    WarnChanges(probe, initial, CaptureProcessState(), "while it was loaded");
    const ProcessState loaded = CaptureProcessState();
    {
      Camera camera(probe, *module);
      const OptionTables tables = ReadOptionTables(camera);
      camera.OpenOrFail(tables.FirstConnectChoices());
      if (const int32_t r = camera.SetRunOptions(tables.FirstRunChoices()); r != ResultOk) {
        probe.Fail("SetRunOptions on an open camera answered " + ccdhost::ResultName(r));
      }
      TakeFrame(camera, FullFrame(camera.SensorOrFail(), kSessionExposure, 1));
      camera.Close();
    }
    WarnChanges(probe, loaded, CaptureProcessState(), "while a camera was used,");
  }
  // Unloading may print too.
  written = capture.Take();
  // Shown with the rest of the module's output.
  std::fwrite(written.data(), 1, written.size(), stdout);
  std::fflush(stdout);
  if (!written.empty()) {
    probe.Warn(Str("the module wrote ", written.size(), " bytes to standard output, which a host may use as its ",
                   "protocol channel (the INDI driver does): \"", FirstLine(written), "\""));
  }
  return Str("loading the module and a session of description, Open, exposure, readout and Close left ",
             kWatchedState, " and standard output alone");
}

}  // namespace

void AddSideEffectChecks(CheckList& checks) {
  checks.push_back({{"process.side_effects", "Process", "loading and using the module leave the process as it was"},
                    ProcessWide});
}

}  // namespace ccdcheck
