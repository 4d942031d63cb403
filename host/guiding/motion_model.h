// Learns how the star moves by itself while guiding, a steady drift and a
// periodic error, from the path it would have taken without corrections, and
// predicts its motion over the next frame.
#ifndef CCDSIM_HOST_GUIDING_MOTION_MODEL_H
#define CCDSIM_HOST_GUIDING_MOTION_MODEL_H

#include <cstdint>
#include <vector>

namespace ccdhost {

// One image axis. The path is sampled at frames; between two samples the star
// moved `frames` frames' worth of drift plus the change of the periodic term,
// plus a random part whose variance grows with the frame count.
class AxisMotionModel {
 public:
  // A sample of the uncorrected path: position (px) at time (s, counted from
  // near the first sample), `frames` frames after the previous sample
  // (ignored for the first).
  void Add(double timeS, int32_t frames, double position);

  struct Prediction {
    double motion = 0.0;  // px
    // The prediction's own uncertainty is small beside the motion's random
    // part, so that learning costs little accuracy any more.
    bool settled = false;
  };
  // Over one more frame, from the last sample to `timeS`.
  Prediction Predict(double timeS) const;

  // What the motion is taken to be, chosen by how well each explains the path.
  enum class Kind {
    Still,     // no motion by itself
    Drift,     // a steady drift per frame
    Periodic,  // a steady drift and a sinusoid of fitted period
  };
  Kind kind() const { return fit_.kind; }
  double PeriodS() const { return fit_.kind == Kind::Periodic ? 2.0 * kPi / fit_.omega : 0.0; }
  double DriftPerFrame() const { return fit_.kind == Kind::Still ? 0.0 : fit_.beta[0]; }
  // Intervals left out of the fit as sudden jumps.
  int32_t Jumps() const { return jumps_; }

 private:
  static constexpr double kPi = 3.14159265358979323846;
  static constexpr int kMaxColumns = 3;

  struct Interval {
    double t0, t1;   // s
    int32_t frames;  // >= 1
    double motion;   // px
  };
  struct Fit {
    bool valid = false;
    Kind kind = Kind::Still;
    double omega = 0.0;             // rad/s, for Periodic
    double beta[kMaxColumns] = {};  // drift per frame, then the kind's other terms
    double sigma = 0.0;             // px, random part over one frame
    double score = 0.0;             // information criterion, lower is better
    double covariance[kMaxColumns][kMaxColumns] = {};  // of beta, in units of sigma^2
  };

  // The design row of an interval for a kind; returns the number of columns.
  static int Row(Kind kind, double omega, const Interval& interval, double* row);
  static double Expected(const Fit& fit, const Interval& interval);
  Fit FitKind(Kind kind, double omega, double penalty) const;
  void Refit();

  std::vector<Interval> intervals_;  // the ones the fit uses, oldest first
  std::vector<Interval> suspects_;   // consecutive jumps not yet taken as a new motion
  bool started_ = false;
  double lastTime_ = 0.0, lastPosition_ = 0.0;
  int32_t jumps_ = 0;
  Fit fit_;
};

// Both axes, in image pixels.
struct MotionPrediction {
  double x = 0.0, y = 0.0;  // px over the next frame
  bool settled = false;     // on both axes
};

class MotionModel {
 public:
  void Add(double timeS, int32_t frames, double x, double y);
  // Over the next frame, expected one frame interval after the last sample.
  MotionPrediction PredictNext() const;

 private:
  AxisMotionModel x_, y_;
  double lastTime_ = 0.0;
  double frameInterval_ = 0.0;  // s, from the last two samples
  bool started_ = false;
};

}  // namespace ccdhost

#endif
