// Shared command-line plumbing.
#include "host/commands/cli_support.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include "host/commands/crash_note.h"
#include "host/session/host_error.h"
#include "host/session/option_labels.h"

namespace ccdhost {

// The parts are joined by the preprocessor's literal concatenation, so CCDHOST_VERSION must be
// defined as a quoted string.
const char kSoftwareName[] = "ccdhost " CCDHOST_VERSION;

namespace {

// Gives the value to send for one option. A label for a slot the module lacks is a usage error
// naming the flag, while a missing label quietly yields a default.
int32_t Resolve(const std::vector<OptionInfo>& table, size_t slot, const std::optional<std::string>& label,
                const char* flag) {
  if (slot >= table.size()) {
    if (label) throw HostError(std::string(flag) + ": the module declares no such option", kExitUsage);
    return 0;
  }
  if (label) return PickChoice(table[slot], *label);
  // Without a label the option's first declared choice is taken, or 0 when it declares none.
  return table[slot].choices.empty() ? 0 : table[slot].choices.front().value;
}

// The whole of `text` as a number in plain decimal ("+" allowed), or nothing.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // All of the text must be consumed: "12abc" parses as 12 but ends early and is refused. A number
  // too large for the type sets an error and is refused too.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A bound as help shows it: every digit that the comparison uses.
std::string Shortest(double value) {
  char text[32];
  // The g format drops trailing zeros, so 3600 is shown as "3600" and 0.01 as "0.01".
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace

// `path` is left alone when the option is not given; LoadCamera takes an empty path as the request
// to search for the default module.
void AddModuleOption(CLI::App& command, std::string& path) {
  command.add_option("--module", path,
                     std::string("camera module to load (default: ") + kModuleFileName +
                         " beside ccdhost, else the installed one)")
      ->type_name("PATH");
}

std::string DefaultModulePath() {
  const ModuleSearch found = FindDefaultModule();
  if (found.path.empty()) throw HostError(found.error + "; pass --module PATH", kExitModuleError);
  return found.path;
}

ModuleCamera LoadCamera(const std::string& path) {
  ModuleCamera loaded;
  const std::string modulePath = path.empty() ? DefaultModulePath() : path;
  // Installed before the module is loaded, so that it is already in place when the module's own
  // start-up code runs.
  InstallCrashNote(modulePath);
  loaded.module = std::make_unique<LoadedModule>(modulePath);
  if (!loaded.module->ok()) throw HostError(loaded.module->error(), kExitModuleError);
  // The camera is made only from a module that loaded, and its description is read only once it is
  // known not to be null.
  loaded.camera = loaded.module->NewCamera();
  if (!loaded.camera) throw HostError("NewPlugIn of '" + loaded.module->path() + "' returned null", kExitModuleError);
  loaded.description = ReadDescription(*loaded.camera);
  return loaded;
}

void AddCameraOptionFlags(CLI::App& command, CameraOptionArgs& args) {
  // The labels come from the module at run time; `describe` lists them.
  command.add_option("--noise", args.noise, "connect option 1 (noise): a label of the module's, any case")
      ->type_name("LABEL");
  command.add_option("--guide-errors", args.guideErrors, "connect option 2 (guide errors): a label, any case")
      ->type_name("LABEL");
  command.add_option("--delay", args.delay, "run option 1 (delay): a label, any case; sent only when given")
      ->type_name("LABEL");
}

void ConnectCamera(CTelvoCCDPlugIn& camera, const DescriptionInfo& d, const CameraOptionArgs& args) {
  // Value-initialized, so whatever the two assignments below do not cover is sent as zero.
  ConnectOptionValues values{};
  values.noise = static_cast<int16_t>(Resolve(d.connectOptions, 0, args.noise, "--noise"));
  values.guideErrors = Resolve(d.connectOptions, 1, args.guideErrors, "--guide-errors");
  std::optional<RunOptionValues> run;
  // Resolved before Open, so a label the module does not know is refused while the camera is still
  // closed.
  if (args.delay) run = RunOptionValues{static_cast<int16_t>(Resolve(d.runOptions, 0, args.delay, "--delay"))};

  CheckResult("Open", camera.Open(0, &values));
  if (run) CheckResult("SetRunOptions", camera.SetRunOptions(&*run));
}

namespace {

// Refuses what is not a number (NaN included) apart from what is out of range.
CLI::Validator NumberCheck(double min, double max) {
  const std::string bounds = "[" + Shortest(min) + ", " + Shortest(max) + "]";
  return CLI::Validator(
      [min, max, bounds](std::string& text) -> std::string {
        const std::optional<double> number = ParseNumber<double>(text);
        if (!number || std::isnan(*number)) return "'" + text + "' is not a number";
        // Infinity is parsed as a number, so it gets past the test above and is refused here as
        // out of range.
        if (!(*number >= min && *number <= max)) return "'" + text + "' is not in " + bounds;
        return {};
      },
      "in " + bounds);
}

}  // namespace

// The option keeps a reference to `value`, which must therefore live until parsing is done. Its
// initial content stands when the option is not given.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, double& value, double min, double max,
                             const std::string& help) {
  return command.add_option(name, value, help)->check(NumberCheck(min, max));
}

// The optional stays empty when the option is not given, so the caller can tell that from any
// number typed.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, std::optional<double>& value, double min,
                             double max, const std::string& help) {
  return command.add_option(name, value, help)->check(NumberCheck(min, max));
}

CLI::Option* AddWholeNumberOption(CLI::App& command, const std::string& name, int32_t& value, int32_t min,
                                  int32_t max, const std::string& help) {
  const std::string bounds = "[" + std::to_string(min) + ", " + std::to_string(max) + "]";
  // A transform, so that the option converts the decimal checked here: its own
  // conversion would read "010" as octal.
  return command.add_option(name, value, help)
      ->transform(CLI::Validator(
          [min, max, bounds](std::string& text) -> std::string {
            // Parsed as 64 bits so that a number too big for int32_t, such as 3000000000, is
            // reported as out of range and not as no whole number.
            const std::optional<int64_t> number = ParseNumber<int64_t>(text);
            if (!number) return "'" + text + "' is not a whole number";
            if (*number < min || *number > max) return "'" + text + "' is not in " + bounds;
            // Writes the parsed value back as plain digits, so "010" becomes "10" and "+5" becomes
            // "5" before the option converts it.
            text = std::to_string(*number);
            return {};
          },
          "in " + bounds));
}

void AddOverwriteFlag(CLI::App& command, bool& overwrite) {
  command.add_flag("--overwrite", overwrite, "replace existing output files (atomically) instead of refusing");
}

std::optional<Subframe> ParseSubframe(const std::string& text) {
  // At most nine digits a field keeps each number at or below 999999999, so std::stoi cannot
  // overflow. There is no place for a sign, which rules out negative values.
  static const std::regex pattern(R"(\s*(\d{1,9})\s*,\s*(\d{1,9})\s*,\s*(\d{1,9})\s*,\s*(\d{1,9})\s*)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  Subframe s{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  // Only the size is checked here; whether the region lies on the sensor is not known at this
  // point.
  if (s.width < 1 || s.height < 1) return std::nullopt;
  return s;
}

// The validator only tests the text, which is stored as typed; MakeRequest parses it again.
void AddSubframeOption(CLI::App& command, std::string& text) {
  command.add_option("--subframe", text,
                     "region of the sensor to expose, in unbinned sensor pixels: column,row,width,height "
                     "(with --bin, trimmed to whole bins)")
      ->type_name("X,Y,W,H")
      ->check(CLI::Validator(
          [](std::string& value) {
            return ParseSubframe(value) ? std::string()
                                        : "expected X,Y,W,H: four non-negative integers, width and height at least 1";
          },
          ""));
}

ExposureRequest MakeRequest(CTelvoCCDPlugIn& camera, double seconds, const std::string& subframe, int32_t bin,
                            bool light) {
  ExposureRequest request;
  // Rounded and not truncated: 0.29 * 100.0 comes out slightly below 29 in binary, and a plain
  // cast would give 28.
  request.durationHundredths = static_cast<uint32_t>(std::llround(seconds * 100.0));
  request.bin = 1;
  request.light = light;
  // Text that does not parse as a subframe selects the whole sensor, with x and y left at their
  // defaults.
  if (const auto s = ParseSubframe(subframe)) {
    request.x = s->x;
    request.y = s->y;
    request.width = s->width;
    request.height = s->height;
  } else {
    camera.GetSensorSize(&request.width, &request.height);
  }
  // Drops the columns that do not fill a whole bin: 765 with a bin of 2 becomes 764. The origin
  // stays put, so the loss is at the far edges. `bin` is a divisor here and must not be 0.
  request.width -= request.width % bin;
  request.height -= request.height % bin;
  return request;
}

}  // namespace ccdhost
