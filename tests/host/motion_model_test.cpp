// The guider's motion model on made-up paths: it finds the kind of motion
// there is, predicts it, and leaves a sudden jump out unless it persists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "host/guiding/motion_model.h"

namespace ccdhost_test {
namespace {

using Kind = ccdhost::AxisMotionModel::Kind;

constexpr double kFrameS = 2.0;
constexpr double kTwoPi = 6.283185307179586;

// A path sampled once a frame: drift, a sinusoid, uniform steps, and jumps.
class Path {
 public:
  Path(double drift, double amplitude, double periodS, double stepWidth)
      : drift_(drift), amplitude_(amplitude), periodS_(periodS), stepWidth_(stepWidth) {}

  double Sine(double t) const { return periodS_ > 0 ? amplitude_ * std::sin(kTwoPi * t / periodS_) : 0.0; }
  // Position after frame n (n = 0 is the start).
  double At(int32_t n) {
    while (static_cast<int32_t>(walk_.size()) <= n) {
      // The raw generator output is the same on every platform; distributions are not.
      const double step = stepWidth_ * (static_cast<double>(random_()) / 4294967296.0 - 0.5);
      walk_.push_back((walk_.empty() ? 0.0 : walk_.back()) + drift_ + step);
    }
    return walk_[static_cast<size_t>(n)] + Sine(n * kFrameS) + jumps_;
  }
  void Jump(double px) { jumps_ += px; }
  void SetDrift(double drift) { drift_ = drift; }
  // The motion over frame n + 1 without its random step.
  double ExpectedMotion(int32_t n) const { return drift_ + Sine((n + 1) * kFrameS) - Sine(n * kFrameS); }

 private:
  double drift_, amplitude_, periodS_, stepWidth_;
  double jumps_ = 0.0;
  std::vector<double> walk_;
  std::mt19937 random_{12345};
};

void Feed(ccdhost::AxisMotionModel& model, Path& path, int32_t from, int32_t to) {
  for (int32_t n = from; n <= to; ++n) model.Add(n * kFrameS, 1, path.At(n));
}

TEST(MotionModel, StillPathPredictsNothing) {
  ccdhost::AxisMotionModel model;
  Path path(0.0, 0.0, 0.0, 0.0);
  Feed(model, path, 0, 20);
  EXPECT_EQ(model.kind(), Kind::Still);
  const auto p = model.Predict(21 * kFrameS);
  EXPECT_EQ(p.motion, 0.0);
  EXPECT_TRUE(p.settled);
}

TEST(MotionModel, LearnsADriftThroughUniformSteps) {
  ccdhost::AxisMotionModel model;
  Path path(0.25, 0.0, 0.0, 1.0);
  Feed(model, path, 0, 3);
  EXPECT_FALSE(model.Predict(4 * kFrameS).settled);
  Feed(model, path, 4, 60);
  EXPECT_EQ(model.kind(), Kind::Drift);
  // Steps of 1/sqrt(12) px: the mean of 60 is good to about 0.04 px.
  EXPECT_NEAR(model.DriftPerFrame(), 0.25, 0.1);
  const auto p = model.Predict(61 * kFrameS);
  EXPECT_NEAR(p.motion, 0.25, 0.1);
  EXPECT_TRUE(p.settled);
}

TEST(MotionModel, OneLongIntervalCountsAsItsFrames) {
  // Calibration: seven frames between two samples.
  ccdhost::AxisMotionModel model;
  model.Add(0.0, 0, 10.0);
  model.Add(7 * kFrameS, 7, 11.75);
  EXPECT_NEAR(model.Predict(8 * kFrameS).motion, 0.25, 1e-12);
}

TEST(MotionModel, FindsAPeriodicErrorAndItsPeriod) {
  ccdhost::AxisMotionModel model;
  Path path(0.1, 3.0, 240.0, 0.02);
  Feed(model, path, 0, 100);
  ASSERT_EQ(model.kind(), Kind::Periodic);
  EXPECT_NEAR(model.PeriodS(), 240.0, 24.0);
  EXPECT_NEAR(model.Predict(101 * kFrameS).motion, path.ExpectedMotion(100), 0.02);
}

TEST(MotionModel, NoChanceSinusoidInARandomWalk) {
  ccdhost::AxisMotionModel model;
  Path path(0.25, 0.0, 0.0, 1.0);
  for (int32_t n = 0; n <= 200; ++n) {
    model.Add(n * kFrameS, 1, path.At(n));
    EXPECT_NE(model.kind(), Kind::Periodic) << "after frame " << n;
  }
}

TEST(MotionModel, LeavesAJumpOutButFollowsAMotionThatChanged) {
  ccdhost::AxisMotionModel model;
  Path path(0.25, 0.0, 0.0, 1.0);
  Feed(model, path, 0, 30);
  const double learned = model.DriftPerFrame();
  path.Jump(4.0);
  Feed(model, path, 31, 40);
  EXPECT_EQ(model.Jumps(), 1);
  EXPECT_NEAR(model.DriftPerFrame(), learned, 0.05);

  // A new, steady motion is a jump every frame at first, then the motion.
  path.SetDrift(2.25);
  Feed(model, path, 41, 45);
  EXPECT_NEAR(model.Predict(46 * kFrameS).motion, 2.25, 0.5);
}

}  // namespace
}  // namespace ccdhost_test
