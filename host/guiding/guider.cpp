// Calibration, lock and the guide loop, proportional or predictive.
#include "host/guiding/guider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "host/guiding/centroid.h"
#include "host/guiding/motion_model.h"
#include "host/session/host_error.h"

namespace ccdhost {
namespace {

// Calibrates two guide axes by moving a star and watching it, then holds the star at its locked
// position through GuideMove. Session::Run drives the sequence: first star, x axis, y axis, lock,
// guide frames, with later positions searched around the previous one. The calibration matrix
// turns wanted pixel motion into whole move units and back. In predictive mode a MotionModel is
// fed the star's path with the sent corrections removed, and its forecast joins the feedback. A
// lost star or an unusable calibration ends the run with a HostError.
constexpr int32_t kCentroidRadius = 12;     // px; the star's light is within ~4 sigma
constexpr int32_t kSearchRadius = 32;       // px; how far the star may move between frames
constexpr int32_t kFirstCalibrationStep = 100;  // GuideMove units
constexpr int32_t kCalibrationGrowth = 4;   // each further step quadruples the total
constexpr int32_t kMaxCalibrationUnits = 1 << 24;
constexpr double kCalibrationDistancePx = 4.0;  // enough motion to swamp the guide errors
// The reverse step must undo at least this fraction of the outward motion.
constexpr double kMinReturnFraction = 0.5;
// Calibration vectors closer to parallel than this cannot be told apart.
constexpr double kMinSinAngle = 0.2;

struct Point {
  double x, y;
};

double SecondsBetween(int64_t fromMs, int64_t toMs) { return static_cast<double>(toMs - fromMs) / 1000.0; }

// The finite test comes first because a NaN would pass through the clamp. The symmetric limits
// keep the cast in range: 3e9 becomes 2147483647.
int32_t ToAmount(double units) {
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (!std::isfinite(units)) return 0;
  return static_cast<int32_t>(std::lround(std::clamp(units, -kMax, kMax)));
}

void MotionToAmounts(const Calibration& calibration, double wantX, double wantY, int32_t* amountX, int32_t* amountY) {
  // Solve [xPerUnitX xPerUnitY; yPerUnitX yPerUnitY] * (ux, uy) = (wantX, wantY).
  const double a = calibration.xPerUnitX, b = calibration.xPerUnitY;
  const double c = calibration.yPerUnitX, d = calibration.yPerUnitY;
  const double det = a * d - b * c;
  // A zero determinant, as from a default Calibration, has no inverse, so both amounts become
  // zero. Run rejects nearly parallel axes before it gets here.
  if (det == 0.0) {
    *amountX = *amountY = 0;
    return;
  }
  *amountX = ToAmount((d * wantX - b * wantY) / det);
  *amountY = ToAmount((a * wantY - c * wantX) / det);
}

// One guiding run. It holds references only, so the camera, settings, clock and observers must
// outlive it.
class Session {
 public:
  Session(CTelvoCCDPlugIn& camera, const GuideSettings& settings, HostClock& clock, GuideObserver& observer,
          CaptureObserver& captureObserver)
      : camera_(camera), settings_(settings), clock_(clock), observer_(observer), captureObserver_(captureObserver) {}

  Point FirstStar() {
    const CapturedFrame frame = Take("star search", 1);
    const ImageView view = View(frame);
    const auto peak = FindBrightestStar(view);
    const auto star = peak ? MeasureCentroid(view, peak->x, peak->y, kCentroidRadius) : std::nullopt;
    if (!star) throw HostError("no star found in the first frame (is it a light frame with stars?)");
    observer_.OnStarFound(star->x, star->y, star->flux);
    return {star->x, star->y};
  }

  // Steps the star out along one guide axis until it has moved far enough,
  // then back by the same amount. Out and back together cancel a steady drift
  // of the guide errors. Returns the pixels per unit and leaves `star` updated.
  Point CalibrateAxis(char axis, Point& star, int32_t& totalUnits) {
    const Point start = star;
    totalUnits = 0;
    int32_t step = kFirstCalibrationStep;
    int32_t frameIndex = 0;
    Point out = start;
    for (;;) {
      Move(axis, step);
      totalUnits += step;
      out = Track(Take("calibration", ++frameIndex), out, "calibration");
      observer_.OnCalibrationStep(axis, totalUnits, out.x - start.x, out.y - start.y);
      if (std::hypot(out.x - start.x, out.y - start.y) >= kCalibrationDistancePx) break;
      // Checked before growing the total again: 1638400 still passes and becomes 6553600, which
      // fails if the star has not moved far enough by then.
      if (totalUnits > kMaxCalibrationUnits / kCalibrationGrowth) {
        throw HostError(std::string("calibration failed: GuideMove along ") + axis +
                        " moved the star less than " + std::to_string(kCalibrationDistancePx) + " px in " +
                        std::to_string(totalUnits) + " units");
      }
      // The total goes 100, 400, 1600 in steps of 100, 300, 1200. The total so far moved the star
      // under 4 px, so with a proportional response the next step stays under 12 px, inside the 32
      // px search radius.
      step = totalUnits * (kCalibrationGrowth - 1);
    }
    // One move undoes the whole sum and leaves this axis at a net zero, which the motion model's
    // first interval relies on.
    Move(axis, -totalUnits);
    const Point back = Track(Take("calibration", ++frameIndex), out, "calibration");
    observer_.OnCalibrationStep(axis, -totalUnits, back.x - out.x, back.y - out.y);
    // Motion that does not reverse with the move came from the guide errors.
    const double outX = out.x - start.x, outY = out.y - start.y;
    // Projects the return on the outward motion: 1 is a full return, 0 none, negative a star still
    // moving outward. Out (4, 0) and back (-1, 0) give 0.25 and fail. The loop ends only after 4
    // px or more, so the divisor is not zero.
    const double returned = -((back.x - out.x) * outX + (back.y - out.y) * outY) / (outX * outX + outY * outY);
    if (returned < kMinReturnFraction) {
      throw HostError(std::string("calibration failed: GuideMove along ") + axis +
                      " reversed did not bring the star back; the motion seen came from the guide errors");
    }
    star = back;
    // Outward minus return motion spans twice the units: 4 px out and -4 px back over 400 units
    // give 8 / 800 = 0.01 px per unit.
    const double units = 2.0 * totalUnits;
    return {((out.x - start.x) - (back.x - out.x)) / units, ((out.y - start.y) - (back.y - out.y)) / units};
  }

  GuideResult Run() {
    // Checked before the first exposure, so a refused setting takes no frame and moves nothing.
    if (!AggressivenessAllowed(settings_.algorithm, settings_.aggressiveness)) {
      throw HostError("aggressiveness " + std::to_string(settings_.aggressiveness) +
                      " is outside the algorithm's range");
    }
    const bool predictive = settings_.algorithm == GuideAlgorithm::Predictive;
    GuideResult result;
    Point star = FirstStar();
    // The motion model's first sample. Calibration moves out and back by the
    // same amounts, so from here to its end the star moved by itself alone.
    const int64_t firstMs = clock_.NowMs();
    const int32_t firstFrames = framesTaken_;
    MotionModel motion;
    if (predictive) motion.Add(0.0, 0, star.x, star.y);
    Calibration& cal = result.calibration;
    const Point perX = CalibrateAxis('x', star, cal.stepX);
    const Point perY = CalibrateAxis('y', star, cal.stepY);
    cal.xPerUnitX = perX.x;
    cal.yPerUnitX = perX.y;
    cal.xPerUnitY = perY.x;
    cal.yPerUnitY = perY.y;
    const double cross = perX.x * perY.y - perX.y * perY.x;
    // The cross product is both lengths times the sine of the angle between them, so 0.2 rejects
    // axes within about 11.5 degrees of parallel or opposite.
    if (std::abs(cross) < kMinSinAngle * std::hypot(perX.x, perX.y) * std::hypot(perY.x, perY.y)) {
      throw HostError("calibration failed: the two guide axes move the star along the same line");
    }
    observer_.OnCalibrated(cal);

    result.lockX = star.x;
    result.lockY = star.y;
    // Closes the model's first interval. It spans at least four frames, one or more out and one
    // back per axis: 0.6 px over four frames makes a drift of 0.15 px per frame.
    if (predictive) motion.Add(SecondsBetween(firstMs, clock_.NowMs()), framesTaken_ - firstFrames, star.x, star.y);
    double sumSquares = 0.0;
    Point corrected{0.0, 0.0};  // by the corrections sent since the lock, pixels
    if (predictive && settings_.correct) {
      // Calibration has measured the drift already: correct it ahead of the first frame.
      const MotionPrediction next = motion.PredictNext();
      MotionToAmounts(cal, -next.x, -next.y, &result.leadInX, &result.leadInY);
      CheckResult("GuideMove", camera_.GuideMove(result.leadInX, result.leadInY));
      CalibratedMotion(cal, result.leadInX, result.leadInY, &corrected.x, &corrected.y);
    }
    observer_.OnLocked(result.lockX, result.lockY, result.leadInX, result.leadInY);
    const int64_t started = clock_.NowMs();
    for (int32_t n = 1; n <= settings_.frames; ++n) {
      // A lost star throws from here and discards the result, so earlier samples survive only in
      // what the observer received.
      star = Track(Take("guide", n), star, "guiding");
      const int64_t nowMs = clock_.NowMs();
      GuideSample sample;
      sample.frame = n;
      sample.timeS = SecondsBetween(started, nowMs);
      sample.dx = star.x - result.lockX;
      sample.dy = star.y - result.lockY;
      sumSquares += sample.dx * sample.dx + sample.dy * sample.dy;
      sample.rms = std::sqrt(sumSquares / n);
      if (predictive) {
        // Taking the corrections out leaves the path the star would have followed unguided.
        // `corrected` must hold just the moves sent before this frame, so it is updated further
        // down, after the model has been fed.
        motion.Add(SecondsBetween(firstMs, nowMs), 1, star.x - corrected.x, star.y - corrected.y);
        const MotionPrediction next = motion.PredictNext();
        sample.predictedX = -next.x;
        sample.predictedY = -next.y;
        sample.settled = next.settled;
      }
      if (settings_.correct) {
        if (predictive) {
          // Cancels the coming motion and part of the present offset in one move: with dx = 0.5, a
          // forecast of 0.2 and aggressiveness 1 it asks for -0.7 px, or -70 units at 0.01 px per
          // unit.
          MotionToAmounts(cal, sample.predictedX - settings_.aggressiveness * sample.dx,
                          sample.predictedY - settings_.aggressiveness * sample.dy, &sample.correctionX,
                          &sample.correctionY);
        } else {
          ComputeCorrection(cal, sample.dx, sample.dy, settings_.aggressiveness, &sample.correctionX,
                            &sample.correctionY);
        }
        CheckResult("GuideMove", camera_.GuideMove(sample.correctionX, sample.correctionY));
        // Computed from the whole units sent, so rounding errors do not pile up in `corrected`.
        CalibratedMotion(cal, sample.correctionX, sample.correctionY, &sample.appliedX, &sample.appliedY);
        corrected.x += sample.appliedX;
        corrected.y += sample.appliedY;
      }
      result.samples.push_back(sample);
      observer_.OnSample(sample);
    }
    return result;
  }

 private:
  // Points into the frame's pixels, so the frame must outlive the view.
  static ImageView View(const CapturedFrame& frame) { return {frame.pixels.data(), frame.width, frame.height}; }

  CapturedFrame Take(const char* what, int32_t index) {
    observer_.OnFrameStart(what, index);
    ++framesTaken_;
    return CaptureFrame(camera_, settings_.exposure, clock_, captureObserver_);
  }

  void Move(char axis, int32_t amount) {
    CheckResult("GuideMove", axis == 'x' ? camera_.GuideMove(amount, 0) : camera_.GuideMove(0, amount));
  }

  Point Track(const CapturedFrame& frame, Point last, const char* phase) {
    const ImageView view = View(frame);
    const auto peak = FindStarNear(view, last.x, last.y, kSearchRadius);
    const auto star = peak ? MeasureCentroid(view, peak->x, peak->y, kCentroidRadius) : std::nullopt;
    if (!star) {
      throw HostError(std::string("lost the star during ") + phase + " (no star within " +
                      std::to_string(kSearchRadius) + " px of its last position)");
    }
    return {star->x, star->y};
  }

  CTelvoCCDPlugIn& camera_;
  const GuideSettings& settings_;
  HostClock& clock_;
  GuideObserver& observer_;
  CaptureObserver& captureObserver_;
  int32_t framesTaken_ = 0;
};

}  // namespace

// Both ranges are written as positive tests, so a NaN is refused. Zero passes only for the
// proportional loop.
bool AggressivenessAllowed(GuideAlgorithm algorithm, double aggressiveness) {
  if (algorithm == GuideAlgorithm::Predictive) {
    return aggressiveness > 0.0 && aggressiveness <= kMaxPredictiveAggressiveness;
  }
  return aggressiveness >= 0.0 && aggressiveness <= kMaxAggressiveness;
}

double DefaultAggressiveness(GuideAlgorithm algorithm) {
  return algorithm == GuideAlgorithm::Predictive ? kDefaultPredictiveAggressiveness : kDefaultAggressiveness;
}

void ComputeCorrection(const Calibration& calibration, double dx, double dy, double aggressiveness,
                       int32_t* amountX, int32_t* amountY) {
  MotionToAmounts(calibration, -aggressiveness * dx, -aggressiveness * dy, amountX, amountY);
}

// The forward product that MotionToAmounts inverts. Given rounded amounts, it differs from the
// motion first wanted by up to half a unit's motion per axis, unless an amount was clamped.
void CalibratedMotion(const Calibration& calibration, int32_t amountX, int32_t amountY, double* x, double* y) {
  *x = calibration.xPerUnitX * amountX + calibration.xPerUnitY * amountY;
  *y = calibration.yPerUnitX * amountX + calibration.yPerUnitY * amountY;
}

GuideResult RunGuiding(CTelvoCCDPlugIn& camera, const GuideSettings& settings, HostClock& clock,
                       GuideObserver& observer, CaptureObserver& captureObserver) {
  return Session(camera, settings, clock, observer, captureObserver).Run();
}

}  // namespace ccdhost
