// A small autoguider over the camera interface: calibrate the guide axes with
// GuideMove, lock on the brightest star, then pull it back every frame, either
// in proportion to its offset or also ahead of the motion it has learned.
#ifndef CCDSIM_HOST_GUIDING_GUIDER_H
#define CCDSIM_HOST_GUIDING_GUIDER_H

#include <cstdint>
#include <vector>

#include "host/session/capture.h"
#include "host/session/host_clock.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdhost {

enum class GuideAlgorithm {
  // Learns the drift and any periodic error and corrects them ahead, besides
  // `aggressiveness` of the offset that remains.
  Predictive,
  // Corrects `aggressiveness` of the measured offset, nothing more.
  Proportional,
};

// The proportional loop takes 0 to 2 and holds a steady drift 1/k frames of
// its motion behind the lock position. The predictive one takes 0 < k <= 1:
// above 1 it would overshoot every frame and oscillate, at 0 nothing pulls
// the unpredictable part back. What it cannot predict is each frame's random
// step, which a full correction answers best when the centroid is far more
// accurate than the step: hence its default of 1.
inline constexpr double kDefaultAggressiveness = 0.7;
inline constexpr double kMaxAggressiveness = 2.0;
inline constexpr double kDefaultPredictiveAggressiveness = 1.0;
inline constexpr double kMaxPredictiveAggressiveness = 1.0;
bool AggressivenessAllowed(GuideAlgorithm algorithm, double aggressiveness);
double DefaultAggressiveness(GuideAlgorithm algorithm);

struct GuideSettings {
  ExposureRequest exposure;  // every calibration and guide frame
  int32_t frames = 10;       // guide frames after calibration
  GuideAlgorithm algorithm = GuideAlgorithm::Predictive;
  double aggressiveness = kDefaultPredictiveAggressiveness;  // fraction of the error corrected per frame
  bool correct = true;       // false: measure only, send no corrections
};

// Star motion in image pixels per GuideMove unit, measured, not assumed.
struct Calibration {
  double xPerUnitX = 0.0, yPerUnitX = 0.0;  // for one unit of amountX
  double xPerUnitY = 0.0, yPerUnitY = 0.0;  // for one unit of amountY
  int32_t stepX = 0, stepY = 0;             // amounts the measurement used
};

struct GuideSample {
  int32_t frame = 0;      // 1-based
  double timeS = 0.0;     // since the first guide frame started
  double dx = 0.0;        // star minus lock position, pixels
  double dy = 0.0;
  int32_t correctionX = 0;  // amounts sent with GuideMove (0 when not correcting)
  int32_t correctionY = 0;
  double rms = 0.0;       // running RMS of the distance to the lock position, pixels
  // Star motion in pixels, through the calibration: the correction the learned
  // motion asks for over the next frame (0 for the proportional loop), and the
  // one the amounts sent make (0 when not correcting).
  double predictedX = 0.0, predictedY = 0.0;
  double appliedX = 0.0, appliedY = 0.0;
  bool settled = false;  // the learned motion is good enough to rely on
};

struct GuideResult {
  Calibration calibration;
  double lockX = 0.0, lockY = 0.0;  // image pixels
  // Sent before the first guide frame against the drift seen during calibration.
  int32_t leadInX = 0, leadInY = 0;
  std::vector<GuideSample> samples;
};

// Progress of a guiding run, for a display.
class GuideObserver {
 public:
  virtual ~GuideObserver() = default;
  virtual void OnStarFound(double x, double y, double flux) { (void)x, (void)y, (void)flux; }
  virtual void OnCalibrationStep(char axis, int32_t amount, double dx, double dy) {
    (void)axis, (void)amount, (void)dx, (void)dy;
  }
  virtual void OnCalibrated(const Calibration& calibration) { (void)calibration; }
  virtual void OnLocked(double x, double y, int32_t leadInX, int32_t leadInY) {
    (void)x, (void)y, (void)leadInX, (void)leadInY;
  }
  virtual void OnSample(const GuideSample& sample) { (void)sample; }
  // Called before every frame; `what` is e.g. "calibration" or "guide 3/10".
  virtual void OnFrameStart(const char* what, int32_t index) { (void)what, (void)index; }
};

// Runs calibration and the loop on an open camera. Throws HostError when the
// module refuses an operation, when no star is found or it is lost, when
// calibration sees no usable motion, or for an aggressiveness not allowed.
GuideResult RunGuiding(CTelvoCCDPlugIn& camera, const GuideSettings& settings, HostClock& clock,
                       GuideObserver& observer, CaptureObserver& captureObserver);

// The GuideMove amounts that move the star by -aggressiveness * (dx, dy),
// through the inverse of the calibration matrix, rounded to whole units.
void ComputeCorrection(const Calibration& calibration, double dx, double dy, double aggressiveness,
                       int32_t* amountX, int32_t* amountY);

// The star motion, pixels, that GuideMove(amountX, amountY) makes by the calibration.
void CalibratedMotion(const Calibration& calibration, int32_t amountX, int32_t amountY, double* x, double* y);

}  // namespace ccdhost

#endif
