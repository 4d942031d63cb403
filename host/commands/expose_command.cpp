// `ccdhost expose`: connect with the chosen options, take frames with a live
// status display, and write each as FITS (and optionally a quick-look PNG).
#include "host/commands/expose_command.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "host/commands/commands.h"
#include "host/commands/console_progress.h"
#include "host/output/fits_output.h"
#include "host/output/output_paths.h"
#include "host/output/quicklook_png.h"
#include "host/session/binning.h"
#include "host/session/capture.h"

namespace ccdhost {
namespace {

// The longest duration whose hundredths the interface times exactly.
constexpr double kMaxDurationSeconds = 42949.67;
constexpr int32_t kMaxBin = 64;
constexpr int32_t kMaxCount = 100000;

// Each frame's FITS file, then its PNG when asked for.
std::vector<OutputFile> FrameFiles(const ExposeSettings& s) {
  // Patterns are checked before any path is built from them, and the PNG pattern only when one was
  // given.
  CheckPattern(s.out, "--out");
  if (!s.png.empty()) CheckPattern(s.png, "--png");
  std::vector<OutputFile> files;
  for (int32_t n = 1; n <= s.count; ++n) {
    // The order matters: RunExposeSession finds a frame's files by position, so the FITS entry
    // must come first and its PNG directly after it. Three frames with PNGs give six entries.
    files.push_back({NumberedPath(s.out, n, s.count), "FITS file", "--out", s.overwrite, {}});
    if (!s.png.empty()) files.push_back({NumberedPath(s.png, n, s.count), "PNG file", "--png", s.overwrite, {}});
  }
  // Checking the whole list at once means a conflict at the last frame is found before the first
  // exposure.
  CheckOutputFiles(files);
  return files;
}

}  // namespace

void RunExposeSession(CTelvoCCDPlugIn& camera, const DescriptionInfo& description, const ExposeSettings& settings,
                      HostClock& clock, std::FILE* log) {
  // Built before ConnectCamera, so a refused output path ends the run while the camera is still
  // unopened.
  const std::vector<OutputFile> files = FrameFiles(settings);
  // Must match the number of entries FrameFiles adds for each frame.
  const size_t filesPerFrame = settings.png.empty() ? 1 : 2;
  ConnectCamera(camera, description, settings.options);

  int32_t sensorWidth = 0, sensorHeight = 0;
  camera.GetSensorSize(&sensorWidth, &sensorHeight);
  double pixelWidth = 0, pixelHeight = 0;
  camera.GetPixelSize(&pixelWidth, &pixelHeight, 0);
  std::fprintf(log, "Connected to %s (%s): sensor %dx%d, pixels %.2fx%.2f um\n", description.cameraName.c_str(),
               description.modelName.c_str(), sensorWidth, sensorHeight, pixelWidth, pixelHeight);

  // Built once the camera is open and reused for every frame, so all frames of a run share the
  // same area, exposure time and shutter setting.
  const ExposureRequest request = MakeRequest(camera, settings.seconds, settings.subframe, settings.bin, !settings.dark);
  // Live only when the log is a terminal; the finished bar is kept, and the frame's summary is
  // printed below it.
  ConsoleProgress progress(log, ProgressStyle{StreamIsTerminal(log), true, true});
  const FitsHeaderInfo header{description.cameraName, kSoftwareName};
  for (int32_t n = 1; n <= settings.count; ++n) {
    const std::string label = "frame " + std::to_string(n) + "/" + std::to_string(settings.count);
    progress.SetLabel(label);
    // Binning happens here, after the readout, so the pixel range, the FITS file and the PNG below
    // all show summed values.
    const CapturedFrame frame = BinFrame(CaptureFrame(camera, request, clock, progress), settings.bin);

    // Both iterators are dereferenced below, so the frame must hold at least one pixel.
    const auto [low, high] = std::minmax_element(frame.pixels.begin(), frame.pixels.end());
    std::fprintf(log, "%s: %s frame %dx%d at (%d,%d), bin %d, %.2f s, pixels %u..%u\n", label.c_str(),
                 frame.light ? "light" : "dark", frame.width, frame.height, frame.x, frame.y, frame.bin,
                 frame.exposureSeconds, static_cast<unsigned>(*low), static_cast<unsigned>(*high));
    // Frame numbers start at 1 and list positions at 0. With PNGs, frame 2 starts at (2 - 1) * 2 =
    // 2, so its FITS file is entry 2 and its PNG entry 3; without PNGs, it is entry 1.
    const OutputFile* mine = &files[static_cast<size_t>(n - 1) * filesPerFrame];
    WriteFits(mine[0], frame, header);
    std::fprintf(log, "%s: wrote FITS %s\n", label.c_str(), Printable(mine[0].path).c_str());
    if (filesPerFrame > 1) {
      WriteGreyPng(mine[1], frame.width, frame.height, AsinhStretch(frame.pixels));
      std::fprintf(log, "%s: wrote PNG  %s\n", label.c_str(), Printable(mine[1].path).c_str());
    }
    // Flushed for each frame, so a redirected log shows finished frames during a long run.
    std::fflush(log);
  }
  camera.Close();
}

void AddExposeCommand(CLI::App& app) {
  // The options write into these shared objects while the command line is parsed, and the callback
  // reads them later. Its captured pointers keep both alive after this function returns.
  auto args = std::make_shared<ExposeSettings>();
  auto module = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("expose", "Take frames and write them as FITS (and PNG quick-looks)");
  AddModuleOption(*command, *module);
  AddCameraOptionFlags(*command, args->options);
  AddNumberOption(*command, "--duration", args->seconds, 0.0, kMaxDurationSeconds,
                  "exposure time in seconds (sent as hundredths)")
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_flag("--dark", args->dark, "take dark frames (shutter closed)");
  AddSubframeOption(*command, args->subframe);
  AddWholeNumberOption(*command, "--bin", args->bin, 1, kMaxBin,
                       "binning factor for both axes: ccdhost sums N x N sensor pixels into each pixel")
      ->type_name("N")
      ->capture_default_str();
  AddWholeNumberOption(*command, "--count", args->count, 1, kMaxCount, "number of frames")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--out", args->out,
                      "FITS file for each frame; each {n} becomes the frame number (added before the extension "
                      "when missing and --count is above 1)")
      ->type_name("PATTERN")
      ->capture_default_str();
  command->add_option("--png", args->png, "also write an asinh-stretched PNG quick-look, numbered like --out")
      ->type_name("PATH");
  AddOverwriteFlag(*command, args->overwrite);
  command->callback([args, module] {
    // This needs both --subframe and --bin, so it waits until parsing is done. A 100,3 sized
    // subframe with --bin 4 is refused because 3 rows hold no whole bin, while 100 by 4 passes. It
    // runs before the module is loaded.
    if (const auto s = ParseSubframe(args->subframe); s && (s->width < args->bin || s->height < args->bin)) {
      throw CLI::ValidationError("--subframe", "a subframe of " + std::to_string(s->width) + " x " +
                                                   std::to_string(s->height) + " holds no whole bin of --bin " +
                                                   std::to_string(args->bin));
    }
    // Declared before the session starts and kept in scope throughout, because the session only
    // borrows the camera and description.
    ModuleCamera loaded = LoadCamera(*module);
    SteadyClock clock;
    RunExposeSession(*loaded.camera, loaded.description, *args, clock, stdout);
  });
}

}  // namespace ccdhost
