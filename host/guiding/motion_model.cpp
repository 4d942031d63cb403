// Weighted least squares over the path's intervals: no motion, a drift, or a
// drift and a sinusoid whose period is searched, whichever the data support.
#include "host/guiding/motion_model.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ccdhost {
namespace {

// Intervals kept: enough for several periods of a slow periodic error.
constexpr size_t kMaxIntervals = 400;
// In the information criterion the drift pays ln(n); the sinusoid pays
// kPeriodicPenalty ln(n), far more than its three parameters, as its period
// is the best of many trials. Measured on the random walk: with less, chance
// sinusoids fitted to the noise cost more than the real ones gain.
constexpr double kDriftPenalty = 1.0;
constexpr double kPeriodicPenalty = 10.0;
// A sinusoid is only fitted on this many intervals.
constexpr size_t kMinPeriodicIntervals = 8;
// Searched periods: from a few frames (shorter ones cannot be fed forward)
// to several times the history (longer ones look like a changing drift).
constexpr double kMinPeriodFrames = 4.0;
constexpr double kMaxPeriodSpans = 4.0;
constexpr double kFrequencyOversampling = 4.0;
constexpr int kRefinements = 16;  // golden sections: the cell shrinks to 0.0013 of itself
constexpr double kGoldenFraction = 0.6180339887498949;
// A motion this far from the prediction is a jump (a bump, a move nobody
// sent): the feedback pulls it back and the fit leaves it out. Several in a
// row mean the motion itself changed, and the fit starts again from them.
// Smaller jumps than kMinJumpPx hardly bias the drift before the feedback
// has pulled them back.
constexpr double kJumpSigmas = 5.0;
constexpr double kMinJumpPx = 0.25;
constexpr size_t kMinJumpIntervals = 4;
constexpr size_t kJumpRun = 3;
// Settled: the prediction's standard error is at most half the random part
// of one frame's motion (adding at most a quarter to its variance), with a
// history of several frames behind it.
constexpr double kSettledFraction = 0.5;
constexpr size_t kMinSettledIntervals = 8;

}  // namespace

int AxisMotionModel::Row(Kind kind, double omega, const Interval& interval, double* row) {
  switch (kind) {
    case Kind::Still:
      return 0;
    case Kind::Drift:
      row[0] = interval.frames;
      return 1;
    case Kind::Periodic:
      row[0] = interval.frames;
      row[1] = std::sin(omega * interval.t1) - std::sin(omega * interval.t0);
      row[2] = std::cos(omega * interval.t1) - std::cos(omega * interval.t0);
      return 3;
  }
  return 0;
}

double AxisMotionModel::Expected(const Fit& fit, const Interval& interval) {
  double row[kMaxColumns];
  const int columns = Row(fit.kind, fit.omega, interval, row);
  double motion = 0.0;
  for (int c = 0; c < columns; ++c) motion += fit.beta[c] * row[c];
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
    double row[kMaxColumns];
    const int columns = Row(fit_.kind, fit_.omega, next, row);
    double variance = 0.0;
    for (int i = 0; i < columns; ++i) {
      for (int j = 0; j < columns; ++j) variance += row[i] * fit_.covariance[i][j] * row[j];
    }
    prediction.settled = variance <= kSettledFraction * kSettledFraction;
  }
  return prediction;
}

// Each interval's random part has a variance proportional to its frames, so
// rows are weighted by 1/sqrt(frames). The score is the Bayesian information
// criterion n ln(RSS / n) + penalty ln(n).
AxisMotionModel::Fit AxisMotionModel::FitKind(Kind kind, double omega, double penalty) const {
  const Eigen::Index n = static_cast<Eigen::Index>(intervals_.size());
  double probe[kMaxColumns];
  const Eigen::Index columns = Row(kind, omega, intervals_.front(), probe);
  Fit fit;
  if (n < columns) return fit;
  Eigen::MatrixXd design(n, columns);
  Eigen::VectorXd motion(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const Interval& i = intervals_[static_cast<size_t>(r)];
    const double w = 1.0 / std::sqrt(static_cast<double>(i.frames));
    double row[kMaxColumns];
    Row(kind, omega, i, row);
    for (Eigen::Index c = 0; c < columns; ++c) design(r, c) = row[c] * w;
    motion(r) = i.motion * w;
  }
  Eigen::VectorXd beta = Eigen::VectorXd::Zero(columns);
  if (columns > 0) {
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr = design.colPivHouseholderQr();
    if (qr.rank() < columns) return fit;  // e.g. a period so long the sinusoid is the drift
    beta = qr.solve(motion);
    const Eigen::MatrixXd covariance = (design.transpose() * design).inverse();
    for (Eigen::Index i = 0; i < columns; ++i) {
      fit.beta[i] = beta(i);
      for (Eigen::Index j = 0; j < columns; ++j) fit.covariance[i][j] = covariance(i, j);
    }
  }
  const double rss = (design * beta - motion).squaredNorm();
  const double count = static_cast<double>(n);
  fit.valid = true;
  fit.kind = kind;
  fit.omega = omega;
  fit.sigma = n > columns ? std::sqrt(rss / static_cast<double>(n - columns)) : 0.0;
  fit.score = count * std::log(std::max(rss, std::numeric_limits<double>::min()) / count) + penalty * std::log(count);
  return fit;
}

void AxisMotionModel::Refit() {
  fit_ = Fit{};
  if (intervals_.empty()) return;
  const auto consider = [&](const Fit& fit) {
    if (fit.valid && (!fit_.valid || fit.score < fit_.score)) fit_ = fit;
  };
  consider(FitKind(Kind::Still, 0.0, 0.0));
  consider(FitKind(Kind::Drift, 0.0, kDriftPenalty));
  if (intervals_.size() < kMinPeriodicIntervals) return;
  double frames = 0.0;
  for (const Interval& i : intervals_) frames += i.frames;
  const double span = intervals_.back().t1 - intervals_.front().t0;
  if (!(span > 0.0)) return;
  const double frameS = span / frames;
  const double fMin = 1.0 / (kMaxPeriodSpans * span), fMax = 1.0 / (kMinPeriodFrames * frameS);
  const double fStep = 1.0 / (kFrequencyOversampling * span);
  Fit periodic;
  for (double f = fMin; f <= fMax; f += fStep) {
    const Fit fit = FitKind(Kind::Periodic, 2.0 * kPi * f, kPeriodicPenalty);
    if (fit.valid && (!periodic.valid || fit.score < periodic.score)) periodic = fit;
  }
  if (!periodic.valid) return;
  // The grid is coarse in period where the period nears the history's span:
  // narrow the best cell down by golden sections.
  double low = periodic.omega - 2.0 * kPi * fStep, high = periodic.omega + 2.0 * kPi * fStep;
  for (int i = 0; i < kRefinements; ++i) {
    const double a = high - kGoldenFraction * (high - low), b = low + kGoldenFraction * (high - low);
    const Fit fa = FitKind(Kind::Periodic, a, kPeriodicPenalty), fb = FitKind(Kind::Periodic, b, kPeriodicPenalty);
    const double sa = fa.valid ? fa.score : std::numeric_limits<double>::infinity();
    const double sb = fb.valid ? fb.score : std::numeric_limits<double>::infinity();
    if (sa < sb) high = b; else low = a;
    if (fa.valid && fa.score < periodic.score) periodic = fa;
    if (fb.valid && fb.score < periodic.score) periodic = fb;
  }
  consider(periodic);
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
