// `ccdhost guide`: calibrate, lock on the brightest star and guide, writing a
// CSV line per frame and a plot of the run.
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/commands/cli_support.h"
#include "host/commands/commands.h"
#include "host/commands/console_progress.h"
#include "host/guiding/guider.h"
#include "host/output/guide_csv.h"
#include "host/output/guide_plot.h"
#include "host/output/output_paths.h"
#include "host/session/host_error.h"

namespace ccdhost {
namespace {

// Runs a guiding session from parsed options to finished files. RunGuide settles the algorithm and
// its aggressiveness, checks the output paths, then loads and connects the camera and hands
// control to RunGuiding. That call reports through two observers: ConsoleProgress shows the
// current capture, while GuideReport prints results and keeps a copy of every sample.
// WriteGuideFiles turns samples into the CSV and plot, from the returned result after a full run
// or from GuideReport's copy after a HostError.
constexpr double kMaxFrameSeconds = 3600.0;
constexpr int32_t kMaxFrames = 100000;

struct GuideArgs {
  std::string module;
  CameraOptionArgs options;
  double seconds = 0.5;
  int32_t frames = 10;
  std::string algorithm = "predictive";
  std::optional<double> aggressiveness;  // the algorithm's default when not given
  bool noCorrect = false;
  std::string csv = "guide.csv";
  std::string plot = "guide.png";
  bool overwrite = false;
};

// Prints each step as it comes.
class GuideReport final : public GuideObserver {
 public:
  // The progress display is held by reference and must outlive this object.
  GuideReport(ConsoleProgress& progress, int32_t frames, bool predictive)
      : progress_(progress), frames_(frames), predictive_(predictive) {}

  void OnFrameStart(const char* what, int32_t index) override {
    std::string label = what;
    // Only the label "guide" gets a number, as in "guide 3/10"; other stages show their name
    // alone. The comparison depends on the exact text passed by the guiding loop.
    if (label == "guide") label += " " + std::to_string(index) + "/" + std::to_string(frames_);
    progress_.SetLabel(label);
  }
  void OnStarFound(double x, double y, double flux) override {
    std::printf("star found at (%.2f, %.2f) px, flux %.0f\n", x, y, flux);
  }
  void OnCalibrationStep(char axis, int32_t amount, double dx, double dy) override {
    std::printf("calibration %c: GuideMove %+d units moved the star by (%+.2f, %+.2f) px\n", axis, amount, dx, dy);
  }
  void OnCalibrated(const Calibration& c) override {
    // The length of each axis vector is its scale: components (0.03, -0.04) print as 0.05000
    // px/unit. The signed components follow because the length alone hides the direction.
    std::printf("calibrated: x axis %.5f px/unit (%+.5f, %+.5f), y axis %.5f px/unit (%+.5f, %+.5f)\n",
                std::hypot(c.xPerUnitX, c.yPerUnitX), c.xPerUnitX, c.yPerUnitX, std::hypot(c.xPerUnitY, c.yPerUnitY),
                c.xPerUnitY, c.yPerUnitY);
  }
  void OnLocked(double x, double y, int32_t leadInX, int32_t leadInY) override {
    std::printf("locked at (%.2f, %.2f) px", x, y);
    // Mentioned when either axis has a lead-in correction, so a zero on one axis does not hide the
    // other.
    if (leadInX != 0 || leadInY != 0) {
      std::printf("; the drift seen in calibration corrected ahead: correction (%+d, %+d)", leadInX, leadInY);
    }
    std::printf("\n");
  }
  void OnSample(const GuideSample& s) override {
    std::printf("guide %d/%d: dx %+6.2f px, dy %+6.2f px, correction (%+d, %+d)", s.frame, frames_, s.dx, s.dy,
                s.correctionX, s.correctionY);
    if (predictive_) {
      std::printf(", predicted (%+.2f, %+.2f) px%s", s.predictedX, s.predictedY, s.settled ? " settled" : "");
    }
    std::printf(", RMS %.3f px\n", s.rms);
    // Flushed for each sample, so redirected output can be followed while the run goes on.
    std::fflush(stdout);
    // RunGuiding hands over its own samples only by returning, so this copy is all that remains
    // when it throws.
    samples_.push_back(s);
  }

  // What the run took so far, for the files of a run that stops partway.
  const std::vector<GuideSample>& samples() const { return samples_; }

 private:
  ConsoleProgress& progress_;
  std::vector<GuideSample> samples_;
  int32_t frames_;
  bool predictive_;
};

// The CSV and the plot, titled "<what> N frames, final RMS R px".
void WriteGuideFiles(const std::vector<OutputFile>& files, const std::vector<GuideSample>& samples,
                     const std::string& what) {
  // The positions are fixed by the list in RunGuide: the CSV first, the plot second.
  WriteGuideCsv(files[0], samples);
  std::printf("wrote CSV  %s\n", Printable(files[0].path).c_str());
  // Each sample carries the RMS at that point, so the last one is the run's figure. The empty case
  // is tested first because back() needs an element.
  const double finalRms = samples.empty() ? 0.0 : samples.back().rms;
  char title[160];
  std::snprintf(title, sizeof title, "%s %zu frames, final RMS %.3f px", what.c_str(), samples.size(), finalRms);
  WriteGuidePlot(files[1], samples, title);
  std::printf("wrote plot %s\n", Printable(files[1].path).c_str());
}

// Serves both the option check and the lookup in RunGuide, so a name added here is accepted and
// resolved together.
const std::map<std::string, GuideAlgorithm> kAlgorithms{{"predictive", GuideAlgorithm::Predictive},
                                                         {"proportional", GuideAlgorithm::Proportional}};

void RunGuide(const GuideArgs& args) {
  // at() throws for an unknown name. The option's transform has already replaced input such as
  // "Predictive" with the lower-case key, so the exact lookup succeeds.
  const GuideAlgorithm algorithm = kAlgorithms.at(args.algorithm);
  const double aggressiveness = args.aggressiveness.value_or(DefaultAggressiveness(algorithm));
  // The option's own bounds are the same for both algorithms, so the predictive limits can be
  // applied only once both options are known. A K of 0, for example, passes the option but is
  // refused for predictive.
  if (!AggressivenessAllowed(algorithm, aggressiveness)) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "--aggressiveness %g: the predictive algorithm takes 0 < K <= %g (above, it overshoots every frame)",
                  aggressiveness, kMaxPredictiveAggressiveness);
    throw HostError(message, kExitUsage);
  }
  const char* algorithmName = args.algorithm.c_str();
  // Checked before the module is loaded, so a bad path costs no guiding run.
  std::vector<OutputFile> files = {{args.csv, "CSV file", "--csv", args.overwrite, {}},
                                   {args.plot, "plot", "--plot", args.overwrite, {}}};
  CheckOutputFiles(files);
  ModuleCamera loaded = LoadCamera(args.module);
  ConnectCamera(*loaded.camera, loaded.description, args.options);
  CTelvoCCDPlugIn& camera = *loaded.camera;

  GuideSettings settings;
  // A light frame at bin 1, so star positions and offsets are in sensor pixels.
  settings.exposure = MakeRequest(camera, args.seconds, "", 1, true);
  settings.frames = args.frames;
  settings.algorithm = algorithm;
  settings.aggressiveness = aggressiveness;
  settings.correct = !args.noCorrect;

  std::printf("Guiding with %s: %d frames of %.2f s, ", loaded.description.cameraName.c_str(), args.frames,
              args.seconds);
  if (settings.correct) {
    std::printf("%s, aggressiveness %.2f\n", algorithmName, aggressiveness);
  } else {
    std::printf("no corrections\n");
  }
  SteadyClock clock;
  // This display shares stdout with GuideReport. Clearing the finished live line lets each report
  // line start on a clean row, and with plain lines off, redirected output holds the report alone.
  ConsoleProgress progress(stdout, ProgressStyle{StreamIsTerminal(stdout), false, false});
  GuideReport report(progress, args.frames, algorithm == GuideAlgorithm::Predictive);
  const char* mode = settings.correct ? "Guided" : "Unguided (--no-correct)";
  GuideResult result;
  try {
    // Assigned only on a normal return; after an exception, result stays empty and the handler
    // must use the report's samples.
    result = RunGuiding(camera, settings, clock, report, progress);
  } catch (const HostError&) {
    // The frames before the failure are what tells why: keep them.
    if (!report.samples().empty()) {
      const std::vector<GuideSample>& taken = report.samples();
      std::printf("the run stopped after %zu guide frames; writing those\n", taken.size());
      try {
        // The wording completes the title, giving for example "Guided (predictive), stopped after
        // 4 frames, final RMS 0.412 px".
        WriteGuideFiles(files, taken, std::string(mode) + " (" + algorithmName + "), stopped after");
      } catch (const HostError& written) {
        // The run's own failure is the one to exit with.
        std::fflush(stdout);
        std::fprintf(stderr, "ccdhost: error: %s\n", written.what());
      }
    }
    // The inner handler has ended by now, so this rethrows the guiding failure with its original
    // type and exit code, even if writing the files failed too.
    throw;
  }
  // Closed before the files are written, so a write error cannot leave the camera open after a
  // completed run.
  camera.Close();

  const double finalRms = result.samples.empty() ? 0.0 : result.samples.back().rms;
  std::printf("final RMS %.3f px over %zu frames\n", finalRms, result.samples.size());
  WriteGuideFiles(files, result.samples, std::string(mode) + " (" + algorithmName + "),");
}

}  // namespace

void AddGuideCommand(CLI::App& app) {
  auto args = std::make_shared<GuideArgs>();
  CLI::App* command =
      app.add_subcommand("guide", "Calibrate GuideMove, lock on the brightest star and guide, with CSV and plot");
  AddModuleOption(*command, args->module);
  AddCameraOptionFlags(*command, args->options);
  AddNumberOption(*command, "--duration", args->seconds, 0.0, kMaxFrameSeconds, "exposure time of each frame in seconds")
      ->type_name("SECONDS")
      ->capture_default_str();
  AddWholeNumberOption(*command, "--frames", args->frames, 1, kMaxFrames, "guide frames after calibration")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--algorithm", args->algorithm,
                      "predictive: learns the drift and any periodic error and corrects them ahead; "
                      "proportional: corrects a fraction of the measured offset only")
      ->type_name("NAME")
      ->transform(CLI::IsMember(kAlgorithms, CLI::ignore_case))
      ->capture_default_str();
  char aggressivenessHelp[200];
  // The limits come from the same constants the checks use, so the help text follows when they
  // change.
  std::snprintf(aggressivenessHelp, sizeof aggressivenessHelp,
                "fraction of the offset corrected each frame (for predictive, of what the prediction leaves); "
                "predictive 0 < K <= %g, default %g; proportional 0 to %g, default %g",
                kMaxPredictiveAggressiveness, kDefaultPredictiveAggressiveness, kMaxAggressiveness,
                kDefaultAggressiveness);
  // No default is captured here, since an unset value means the chosen algorithm's own default,
  // which is known only after parsing.
  AddNumberOption(*command, "--aggressiveness", args->aggressiveness, 0.0, kMaxAggressiveness, aggressivenessHelp)
      ->type_name("K");
  command->add_flag("--no-correct", args->noCorrect, "run the same loop without sending corrections");
  command->add_option("--csv", args->csv, "CSV file, one line per guide frame")->type_name("PATH")->capture_default_str();
  command->add_option("--plot", args->plot, "PNG plot of dx, dy and RMS against frame")
      ->type_name("PATH")
      ->capture_default_str();
  AddOverwriteFlag(*command, args->overwrite);
  // The captured pointer keeps the option targets alive until parsing has filled them and the
  // command runs.
  command->callback([args] { RunGuide(*args); });
}

}  // namespace ccdhost
