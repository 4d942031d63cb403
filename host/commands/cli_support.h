// What the subcommands share: the --module option and its default, loading
// the module and its camera, and the option flags chosen by the module's labels.
#ifndef CCDSIM_HOST_COMMANDS_CLI_SUPPORT_H
#define CCDSIM_HOST_COMMANDS_CLI_SUPPORT_H

#include <CLI/CLI.hpp>

#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "host/session/capture.h"
#include "loader/description_info.h"
#include "loader/module_loader.h"
#include "loader/module_path.h"

namespace ccdhost {

// "ccdhost <version>", for SWCREATE.
extern const char kSoftwareName[];

// Adds --module PATH; an empty `path` afterwards means the default.
void AddModuleOption(CLI::App& command, std::string& path);

// The module beside this executable, else the installed one relative to it
// (found through /proc/self/exe, never the working directory). Throws
// HostError when neither exists.
std::string DefaultModulePath();

// A loaded module and one camera object from it. The camera goes first.
struct ModuleCamera {
  std::unique_ptr<LoadedModule> module;
  PlugInPtr camera;
  DescriptionInfo description;
};

// Loads `path` (or the default when empty), makes a camera, reads its
// description. Throws HostError with the loader's message.
ModuleCamera LoadCamera(const std::string& path);

// Labels picked on the command line, by slot of the values records: --noise
// and --guide-errors fill ConnectOptionValues, --delay RunOptionValues.
struct CameraOptionArgs {
  std::optional<std::string> noise;
  std::optional<std::string> guideErrors;
  std::optional<std::string> delay;
};
void AddCameraOptionFlags(CLI::App& command, CameraOptionArgs& args);

// Resolves the labels against the module's tables (case-insensitively; an
// unset connect option takes its first listed choice), opens the camera and
// sends the run options that were given. Throws HostError.
void ConnectCamera(CTelvoCCDPlugIn& camera, const DescriptionInfo& description, const CameraOptionArgs& args);

// Numeric options parsed here rather than by CLI11, so that "1,5" or "nan"
// is called not a number, and help shows exactly the bounds accepted.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, double& value, double min, double max,
                             const std::string& help);
// The same for an option that may be left out.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, std::optional<double>& value, double min,
                             double max, const std::string& help);
CLI::Option* AddWholeNumberOption(CLI::App& command, const std::string& name, int32_t& value, int32_t min,
                                  int32_t max, const std::string& help);

// --overwrite: existing output files are replaced (atomically) instead of refused.
void AddOverwriteFlag(CLI::App& command, bool& overwrite);

// --subframe X,Y,W,H in sensor pixels: four integers, origin >= 0, size >= 1.
struct Subframe {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<Subframe> ParseSubframe(const std::string& text);
void AddSubframeOption(CLI::App& command, std::string& text);

// Exposure request from the command-line values: the subframe, or the whole
// sensor, in sensor pixels and trimmed to whole bins of `bin`. The module is
// asked for unbinned pixels; BinFrame bins them.
ExposureRequest MakeRequest(CTelvoCCDPlugIn& camera, double seconds, const std::string& subframe, int32_t bin,
                            bool light);

}  // namespace ccdhost

#endif
