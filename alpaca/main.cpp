// ccdsim-alpaca: any camera module of this interface as an Alpaca camera,
// with the management API, discovery and a setup page.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "alpaca/api/service.h"
#include "alpaca/device/camera_device.h"
#include "alpaca/net/http_server.h"
#include "loader/module_path.h"

namespace {

// The exit codes of ccdhost, where they apply.
enum : int {
  kExitFailure = 1,      // the server could not start
  kExitModuleError = 2,  // the module could not be loaded, and options were given for it
  kExitUsage = 3,        // an option the module's description refuses
};

constexpr uint16_t kDefaultPort = 11111;
constexpr uint16_t kDefaultDiscoveryPort = 32227;
constexpr double kDefaultUnitsPerMs = 1.0;
constexpr double kMaxUnitsPerMs = 1000.0;
constexpr int kDefaultThreads = 2;
constexpr int kMaxThreads = 64;

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

// Runs in a fixed order: parse, load the module, apply the options, listen, announce, serve, shut
// down. Options need the loaded module's description, and the printed URL needs the bound port.
int main(int argc, char** argv) {
  CLI::App app{"Serves a camera module of this interface as an ASCOM Alpaca camera (device 0).", "ccdsim-alpaca"};
  app.set_version_flag("--version", "ccdsim-alpaca " CCDSIM_VERSION_TEXT);
  std::string module;
  std::string address = "127.0.0.1";
  uint16_t port = kDefaultPort;
  uint16_t discoveryPort = kDefaultDiscoveryPort;
  std::vector<std::string> options;
  double unitsPerMs = kDefaultUnitsPerMs;
  int threads = kDefaultThreads;
  app.add_option("--module", module,
                 std::string("camera module to load (default: ") + ccdhost::kModuleFileName +
                     " beside ccdsim-alpaca, else the installed one)")
      ->type_name("PATH");
  app.add_option("--port", port, "HTTP port; 0 takes a free one")->capture_default_str();
  app.add_option("--address", address, "address to serve on; 0.0.0.0 serves every network")->capture_default_str();
  app.add_option("--discovery-port", discoveryPort, "UDP discovery port; 0 turns discovery off")
      ->capture_default_str();
  app.add_option("--option", options,
                 "a module option by its label, e.g. --option \"Noise=Simulate\" (any case; "
                 "`ccdhost describe` lists them); applies from the first connect")
      ->type_name("LABEL=CHOICE");
  // CLI::Range alone lets NaN through: it fails no comparison.
  const CLI::Validator finite(
      [](std::string& text) {
        double value = 0;
        // An empty string is CLI11's sign for a valid value. The cast comes first, so text that is
        // no number is refused before isfinite looks at it; "nan" and "inf" do convert and are
        // refused by isfinite.
        return CLI::detail::lexical_cast(text, value) && std::isfinite(value) ? std::string()
                                                                               : "Value " + text + " is not a finite number";
      },
      "FINITE");
  app.add_option("--guide-rate", unitsPerMs, "guide units per millisecond of PulseGuide")
      ->check(finite)
      ->check(CLI::Range(0.0, kMaxUnitsPerMs))
      ->capture_default_str();
  app.add_option("--threads", threads, "HTTP threads")->check(CLI::Range(1, kMaxThreads))->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive here as ParseError; exit prints what fits and returns 0 for
    // them, nonzero for real errors.
    return app.exit(e);
  }

  ccdalpaca::CameraDevice camera(module, unitsPerMs);
  const ccdalpaca::Outcome loaded = camera.Load();
  if (!loaded.ok()) {
    std::fprintf(stderr, "ccdsim-alpaca: %s\n", loaded.message.c_str());
    // With options given there is no description to check them against, so this stops; without
    // them the server still starts, and a later Connect can load the module.
    if (!options.empty()) return kExitModuleError;
    std::fprintf(stderr, "ccdsim-alpaca: serving anyway; Connect loads the module again and says why it fails\n");
  }
  for (const std::string& choice : options) {
    // Splits at the first '=': "Noise=Simulate" gives eq 5, name "Noise" and label "Simulate". Any
    // further '=' stays in the label.
    const size_t eq = choice.find('=');
    // The 1 only makes ok() false; it is no Alpaca error number, and just the message is used.
    const ccdalpaca::Outcome chosen = eq == std::string::npos
                                          ? ccdalpaca::Outcome{1, "'" + choice + "' is not LABEL=CHOICE"}
                                          : camera.ChooseOption(choice.substr(0, eq), choice.substr(eq + 1));
    if (!chosen.ok()) {
      std::fprintf(stderr, "ccdsim-alpaca: --option: %s\n", chosen.message.c_str());
      return kExitUsage;
    }
  }

  ccdalpaca::ServerInfo info;
  info.version = CCDSIM_VERSION_TEXT;
  info.location = "this machine (" + address + ")";
  // Taken from the camera rather than from --module, which is empty when the default module is
  // used.
  info.uniqueId = ccdalpaca::UniqueIdFor(camera.modulePath());
  ccdalpaca::Service service(camera, info);
  // The handler holds service by reference, and service is built on camera. Keep this declaration
  // order: destruction runs in reverse, so the server goes before what it calls.
  ccdalpaca::HttpServer server([&service](const ccdalpaca::HttpRequest& request) { return service.Handle(request); });
  std::string error;
  if (!server.Listen(address, port, error)) {
    std::fprintf(stderr, "ccdsim-alpaca: %s\n", error.c_str());
    return kExitFailure;
  }
  // Port 0 short-circuits, so StartDiscovery is not called at all.
  if (discoveryPort != 0 && !server.StartDiscovery(discoveryPort, IsLoopback(address), error)) {
    std::fprintf(stderr, "ccdsim-alpaca: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!IsLoopback(address)) {
    std::fprintf(stderr, "ccdsim-alpaca: warning: serving on %s: anyone on the network can drive the camera\n",
                 address.c_str());
  }
  const std::string url = "http://" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                          std::to_string(server.port());
  // cameraName() returns a temporary string; its c_str() stays valid because temporaries live
  // until the whole printf call ends.
  std::printf("ccdsim-alpaca: %s camera from %s\n", camera.cameraName().empty() ? "no" : camera.cameraName().c_str(),
              camera.modulePath().c_str());
  if (discoveryPort != 0) std::printf("ccdsim-alpaca: discovery on UDP port %u\n", unsigned{discoveryPort});
  // Flushed: under Wine, and in pipes, stdout is fully buffered.
  std::printf("ccdsim-alpaca: listening on %s (setup page %s/setup)\n", url.c_str(), url.c_str());
  std::fflush(stdout);

  // Blocks while serving; the shutdown below starts only once it returns.
  server.Run(threads);

  std::printf("ccdsim-alpaca: stopping\n");
  std::fflush(stdout);
  // Aborts an exposure, then Close and DeletePlugIn on the worker.
  camera.Shutdown();
  return 0;
}
