// `ccdhost expose`: connect with the chosen options, take frames with a live
// status display, and write each as FITS (and optionally a quick-look PNG).
#include <algorithm>
#include <cstdio>
#include <memory>

#include "host/session/capture.h"
#include "host/commands/cli_support.h"
#include "host/commands/commands.h"
#include "host/commands/console_progress.h"
#include "host/output/fits_output.h"
#include "host/output/quicklook_png.h"

namespace ccdhost {
namespace {

// The longest duration whose hundredths the interface times exactly.
constexpr double kMaxDurationSeconds = 42949.67;

struct ExposeArgs {
  std::string module;
  CameraOptionArgs options;
  double seconds = 1.0;
  bool dark = false;
  std::string subframe;
  int32_t bin = 1;
  int count = 1;
  std::string out = "frame-{n}.fits";
  std::string png;
};

void RunExpose(const ExposeArgs& args) {
  ModuleCamera loaded = LoadCamera(args.module);
  ConnectCamera(loaded, args.options);
  CTelvoCCDPlugIn& camera = *loaded.camera;

  int32_t sensorWidth = 0, sensorHeight = 0;
  camera.GetSensorSize(&sensorWidth, &sensorHeight);
  double pixelWidth = 0, pixelHeight = 0;
  camera.GetPixelSize(&pixelWidth, &pixelHeight, 0);
  std::printf("Connected to %s (%s): sensor %dx%d, pixels %.2fx%.2f um\n", loaded.description.cameraName.c_str(),
              loaded.description.modelName.c_str(), sensorWidth, sensorHeight, pixelWidth, pixelHeight);

  const ExposureRequest request = MakeRequest(camera, args.seconds, args.subframe, args.bin, !args.dark);
  SteadyClock clock;
  ConsoleProgress progress(stdout, ProgressStyle{StreamIsTerminal(stdout), true, true});
  const FitsHeaderInfo header{loaded.description.cameraName, kSoftwareName};
  for (int n = 1; n <= args.count; ++n) {
    const std::string label = "frame " + std::to_string(n) + "/" + std::to_string(args.count);
    progress.SetLabel(label);
    const CapturedFrame frame = CaptureFrame(camera, request, clock, progress);

    const auto [low, high] = std::minmax_element(frame.pixels.begin(), frame.pixels.end());
    std::printf("%s: %s frame %dx%d at (%d,%d), bin %d, %.2f s, pixels %u..%u\n", label.c_str(),
                frame.light ? "light" : "dark", frame.width, frame.height, frame.x, frame.y, frame.bin,
                frame.exposureSeconds, static_cast<unsigned>(*low), static_cast<unsigned>(*high));
    const std::string fitsPath = NumberedPath(args.out, n, args.count);
    WriteFits(fitsPath, frame, header);
    std::printf("%s: wrote FITS %s\n", label.c_str(), fitsPath.c_str());
    if (!args.png.empty()) {
      const std::string pngPath = NumberedPath(args.png, n, args.count);
      WriteGreyPng(pngPath, frame.width, frame.height, AsinhStretch(frame.pixels));
      std::printf("%s: wrote PNG  %s\n", label.c_str(), pngPath.c_str());
    }
    std::fflush(stdout);
  }
  camera.Close();
}

}  // namespace

void AddExposeCommand(CLI::App& app) {
  auto args = std::make_shared<ExposeArgs>();
  CLI::App* command = app.add_subcommand("expose", "Take frames and write them as FITS (and PNG quick-looks)");
  AddModuleOption(*command, args->module);
  AddCameraOptionFlags(*command, args->options);
  command->add_option("--duration", args->seconds, "exposure time in seconds (sent as hundredths)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, kMaxDurationSeconds))
      ->capture_default_str();
  command->add_flag("--dark", args->dark, "take dark frames (shutter closed)");
  AddSubframeOption(*command, args->subframe);
  command->add_option("--bin", args->bin, "binning factor for both axes (the module uses it in its fit check)")
      ->type_name("N")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  command->add_option("--count", args->count, "number of frames")
      ->type_name("N")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  command->add_option("--out", args->out,
                      "FITS file for each frame; {n} becomes the frame number (added before the extension "
                      "when missing and --count is above 1)")
      ->type_name("PATTERN")
      ->capture_default_str();
  command->add_option("--png", args->png, "also write an asinh-stretched PNG quick-look, numbered like --out")
      ->type_name("PATH");
  command->callback([args] { RunExpose(*args); });
}

}  // namespace ccdhost
