// Weighted least squares over the path's intervals: drift alone, or drift and
// a sinusoid whose period is searched over a grid, whichever the data support.
#include "host/guiding/motion_model.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>

namespace ccdhost {
namespace {

// Intervals kept: enough for several periods of a slow periodic error.
constexpr size_t kMaxIntervals = 400;
// A sinusoid is only fitted on this many intervals, and must beat the drift
// alone by its extra parameters (amplitude, phase, period) each costing
// ln(n) in the Bayesian information criterion.
constexpr size_t kMinPeriodicIntervals = 8;
static double kPeriodicExtraParameters = std::getenv("PEN") ? std::atof(std::getenv("PEN")) : 3.0;
// Searched periods: from a few frames (shorter ones cannot be fed forward)
// to several times the history (longer ones look like a changing drift).
constexpr double kMinPeriodFrames = 4.0;
constexpr double kMaxPeriodSpans = 4.0;
constexpr double kFrequencyOversampling = 4.0;
// A motion this far from the prediction is a jump (a bump, a move nobody
// sent): the feedback pulls it back and the fit leaves it out. Several in a
// row mean the motion itself changed, and the fit starts again from them.
constexpr double kJumpSigmas = 5.0;
constexpr double kMinJumpPx = 0.25;
constexpr size_t kMinJumpIntervals = 4;
constexpr size_t kJumpRun = 3;
// Settled: the prediction's standard error is at most this fraction of the
// random part of one frame's motion (so it adds at most ~6 % to the variance).
constexpr double kSettledFraction = 0.25;
constexpr size_t kMinSettledIntervals = 4;

}  // namespace

double AxisMotionModel::Expected(const Fit& fit, const Interval& interval) {
  double motion = fit.drift * interval.frames;
  if (fit.periodic) {
    motion += fit.a * (std::sin(fit.omega * interval.t1) - std::sin(fit.omega * interval.t0)) +
              fit.b * (std::cos(fit.omega * interval.t1) - std::cos(fit.omega * interval.t0));
  }
  return motion;
}

void AxisMotionModel::Add(double timeS, int32_t frames, double position) {
  if (!started_) {
    started_ = true;
    lastTime_ = timeS;
    lastPosition_ = position;
    return;
  }
  const Interval interval{lastTime_, timeS, std::max(frames, 1), position - lastPosition_};
  lastTime_ = timeS;
  lastPosition_ = position;

  if (fit_.valid && intervals_.size() >= kMinJumpIntervals) {
    const double limit = std::max(kJumpSigmas * fit_.sigma * std::sqrt(interval.frames), kMinJumpPx);
    if (std::abs(interval.motion - Expected(fit_, interval)) > limit) {
      suspects_.push_back(interval);
      ++jumps_;
      if (suspects_.size() < kJumpRun) return;
      jumps_ -= static_cast<int32_t>(suspects_.size());
      intervals_ = std::move(suspects_);
      suspects_.clear();
      Refit();
      return;
    }
  }
  suspects_.clear();
  intervals_.push_back(interval);
  if (intervals_.size() > kMaxIntervals) intervals_.erase(intervals_.begin());
  Refit();
}

AxisMotionModel::Prediction AxisMotionModel::Predict(double timeS) const {
  Prediction prediction;
  if (!fit_.valid) return prediction;
  const Interval next{lastTime_, timeS, 1, 0.0};
  prediction.motion = Expected(fit_, next);
  if (intervals_.size() >= kMinSettledIntervals) {
    // Variance of the prediction in units of sigma^2: r' C r.
    double row[3] = {1.0, 0.0, 0.0};
    if (fit_.periodic) {
      row[1] = std::sin(fit_.omega * next.t1) - std::sin(fit_.omega * next.t0);
      row[2] = std::cos(fit_.omega * next.t1) - std::cos(fit_.omega * next.t0);
    }
    double variance = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) variance += row[i] * fit_.covariance[i][j] * row[j];
    }
    prediction.settled = variance <= kSettledFraction * kSettledFraction;
  }
  return prediction;
}

// Each interval's random part has a variance proportional to its frames, so
// rows are weighted by 1/sqrt(frames).
AxisMotionModel::Fit AxisMotionModel::FitDrift() const {
  Fit fit;
  double frames = 0.0, motion = 0.0;
  for (const Interval& i : intervals_) {
    frames += i.frames;
    motion += i.motion;
  }
  fit.valid = true;
  fit.drift = motion / frames;
  double rss = 0.0;
  for (const Interval& i : intervals_) rss += (i.motion - fit.drift * i.frames) * (i.motion - fit.drift * i.frames) / i.frames;
  fit.sigma = intervals_.size() > 1 ? std::sqrt(rss / static_cast<double>(intervals_.size() - 1)) : 0.0;
  fit.covariance[0][0] = 1.0 / frames;
  return fit;
}

AxisMotionModel::Fit AxisMotionModel::FitPeriodic(double omega) const {
  const Eigen::Index n = static_cast<Eigen::Index>(intervals_.size());
  Eigen::MatrixXd design(n, 3);
  Eigen::VectorXd motion(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const Interval& i = intervals_[static_cast<size_t>(r)];
    const double w = 1.0 / std::sqrt(static_cast<double>(i.frames));
    design(r, 0) = i.frames * w;
    design(r, 1) = (std::sin(omega * i.t1) - std::sin(omega * i.t0)) * w;
    design(r, 2) = (std::cos(omega * i.t1) - std::cos(omega * i.t0)) * w;
    motion(r) = i.motion * w;
  }
  Fit fit;
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr = design.colPivHouseholderQr();
  if (qr.rank() < 3) return fit;  // a period so long the sinusoid is the drift
  const Eigen::Vector3d beta = qr.solve(motion);
  const Eigen::Matrix3d covariance = (design.transpose() * design).inverse();
  fit.valid = true;
  fit.periodic = true;
  fit.omega = omega;
  fit.drift = beta(0);
  fit.a = beta(1);
  fit.b = beta(2);
  fit.sigma = std::sqrt((design * beta - motion).squaredNorm() / static_cast<double>(n - 3));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) fit.covariance[i][j] = covariance(i, j);
  }
  return fit;
}

void AxisMotionModel::Refit() {
  fit_ = Fit{};
  if (intervals_.empty()) return;
  fit_ = FitDrift();
  const size_t n = intervals_.size();
  if (n < kMinPeriodicIntervals) return;

  // Information criterion n ln(RSS / n) + p ln(n), with RSS = sigma^2 (n - p).
  const double count = static_cast<double>(n);
  const auto score = [&](const Fit& fit, double parameters) {
    const double rss = fit.sigma * fit.sigma * (count - (fit.periodic ? 3.0 : 1.0));
    return count * std::log(std::max(rss, std::numeric_limits<double>::min()) / count) + parameters * std::log(count);
  };
  double frames = 0.0;
  for (const Interval& i : intervals_) frames += i.frames;
  const double span = intervals_.back().t1 - intervals_.front().t0;
  if (!(span > 0.0)) return;
  const double frameS = span / frames;
  const double fMin = 1.0 / (kMaxPeriodSpans * span), fMax = 1.0 / (kMinPeriodFrames * frameS);
  const double fStep = 1.0 / (kFrequencyOversampling * span);
  double best = score(fit_, 1.0);
  for (double f = fMin; f <= fMax; f += fStep) {
    const Fit candidate = FitPeriodic(2.0 * kPi * f);
    if (!candidate.valid) continue;
    const double s = score(candidate, 1.0 + kPeriodicExtraParameters);
    if (s < best) {
      best = s;
      fit_ = candidate;
    }
  }
}

void MotionModel::Add(double timeS, int32_t frames, double x, double y) {
  if (started_) frameInterval_ = (timeS - lastTime_) / std::max(frames, 1);
  started_ = true;
  lastTime_ = timeS;
  x_.Add(timeS, frames, x);
  y_.Add(timeS, frames, y);
}

MotionPrediction MotionModel::PredictNext() const {
  const double next = lastTime_ + frameInterval_;
  const AxisMotionModel::Prediction px = x_.Predict(next), py = y_.Predict(next);
  return {px.motion, py.motion, px.settled && py.settled};
}

}  // namespace ccdhost
