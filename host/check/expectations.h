// A module's own behaviour, pinned by its author in a JSON file (`--expect`):
// what its description declares, its sensor and pixel size, and probes of
// behaviour that no generic rule can know. Choices are named by label.
#ifndef CCDSIM_HOST_CHECK_EXPECTATIONS_H
#define CCDSIM_HOST_CHECK_EXPECTATIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/check/subject.h"
#include "loader/description_info.h"

namespace ccdcheck {

// Option name and the label of the choice to pick; options left out take their first choice.
using LabelChoices = std::vector<std::pair<std::string, std::string>>;

struct ExpectedDescription {
  std::optional<std::string> cameraName;
  std::optional<std::string> modelName;
  std::optional<std::string> aboutText;
  std::optional<std::vector<ccdhost::OptionInfo>> connectOptions;
  std::optional<std::vector<ccdhost::OptionInfo>> runOptions;
};

struct PixelSize {
  double width = 0.0;  // micrometres
  double height = 0.0;
};

// A dark frame with `on` picked for `option` has a standard deviation at least
// `minStdDevRise` above the same frame with `off`.
struct NoiseProbe {
  std::string option;
  std::string off;
  std::string on;
  double minStdDevRise = 0.0;
  LabelChoices connect;
};

// GuideMove(amount) before a light frame moves the brightest star by amount x
// pixelsPerUnit, within tolerancePx; `brightestStar` pins where it starts.
struct GuideProbe {
  int32_t amountX = 0;
  int32_t amountY = 0;
  double pixelsPerUnitX = 0.0;
  double pixelsPerUnitY = 0.0;
  double tolerancePx = 0.0;
  std::optional<std::pair<double, double>> brightestStar;
  LabelChoices connect;
};

// With `on` picked for run option `option`, WaitDelay holds at least minSeconds.
struct DelayProbe {
  std::string option;
  std::string on;
  double minSeconds = 0.0;
};

// A fresh object on a fresh thread, opened and exposed as stated, reads out a
// frame whose pixels (little-endian) have this CRC-32.
struct FrameProbe {
  Exposure exposure;
  uint32_t crc32 = 0;
  LabelChoices connect;
};

struct Expectations {
  std::string path;  // the file it was read from, which a child process without fork reads again
  std::optional<ExpectedDescription> description;
  std::optional<Sensor> sensor;
  std::optional<PixelSize> pixelSize;
  LabelChoices connect;  // for every probe, under the probe's own
  std::optional<NoiseProbe> noise;
  std::optional<GuideProbe> guideMove;
  std::optional<DelayProbe> waitDelay;
  std::optional<FrameProbe> frame;
  // Each thread has its own random state from the same start, so that the same
  // calls on two fresh threads read out the same frames.
  bool perThreadRandom = false;
};

// Throws std::runtime_error naming the file and what is wrong with it.
Expectations LoadExpectations(const std::string& path);

// The values of the connect choices named by label, the probe's own over the
// file's; fails the check when the module does not declare one of them.
ConnectValues ResolveConnect(Probe& probe, Camera& camera, const LabelChoices& fileWide, const LabelChoices& own);
// The value of one labelled choice of a run option, with the others at their first.
RunValues ResolveRun(Probe& probe, Camera& camera, const std::string& option, const std::string& label);

}  // namespace ccdcheck

#endif
