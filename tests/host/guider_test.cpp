// The autoguider in-process against the simulator on the fake time base:
// calibration measures the axes whatever they are, guiding beats drift, the
// predictive loop comes close to what the guide errors allow, and the
// proportional loop is the one it always was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "loader/description_info.h"
#include "host/guiding/guider.h"
#include "host/session/host_error.h"
#include "host/session/option_labels.h"
#include "plugin/simulator_plugin.h"
#include "runtime/random.h"
#include "tests/host/fake_host_clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/forwarding_camera.h"

namespace ccdhost_test {
namespace {

// A simulator whose guide inputs are wired through an integer matrix, like a
// mount with rotated, swapped or reversed axes: GuideMove(a, b) reaches the
// simulator as (m[0]*a + m[1]*b, m[2]*a + m[3]*b).
class RewiredCamera final : public ccdsim::testing::ForwardingCamera {
 public:
  explicit RewiredCamera(const int32_t (&m)[4]) : m_{m[0], m[1], m[2], m[3]} {}

  int32_t GuideMove(int32_t a, int32_t b) noexcept override {
    return inner().GuideMove(m_[0] * a + m_[1] * b, m_[2] * a + m_[3] * b);
  }

 private:
  int32_t m_[4];
};

// The simulator's documented response, pixels per unit on x and y.
constexpr double kSimPxPerUnitX = 0.02;
constexpr double kSimPxPerUnitY = 0.01;

// Every run starts the simulation afresh, at time 0 and at the start of the
// random sequence, so its frames do not depend on what ran before.
void RestartSimulation() {
  ccdsim::fake_clock::Set(0);
  ccdsim::SetThreadRandomState(ccdsim::kLcgSeed);
}

void OpenWithGuideErrors(CTelvoCCDPlugIn& camera, const char* label, const char* noise = "Simulate") {
  const ccdhost::DescriptionInfo d = ccdhost::ReadDescription(camera);
  ASSERT_GE(d.connectOptions.size(), 2u);
  const ConnectOptionValues values{static_cast<int16_t>(ccdhost::PickChoice(d.connectOptions[0], noise)),
                                   ccdhost::PickChoice(d.connectOptions[1], label)};
  ASSERT_EQ(camera.Open(0, &values), ResultOk);
}

ccdhost::GuideResult Guide(const int32_t (&wiring)[4], bool correct, int32_t frames,
                           const char* guideErrors = "Random") {
  RestartSimulation();
  RewiredCamera camera(wiring);
  OpenWithGuideErrors(camera, guideErrors);
  FakeHostClock clock;
  ccdhost::GuideObserver quietGuide;
  ccdhost::CaptureObserver quietCapture;
  ccdhost::GuideSettings settings;
  settings.exposure = {20, 0, 0, 768, 512, 1, true};
  settings.frames = frames;
  settings.correct = correct;
  return ccdhost::RunGuiding(camera, settings, clock, quietGuide, quietCapture);
}

struct WiringCase {
  const char* name;
  int32_t wiring[4];
  // Expected star motion per host unit: (x, y) for amountX, then for amountY.
  double perX[2], perY[2];
  friend void PrintTo(const WiringCase& c, std::ostream* os) { *os << c.name; }
};

class GuideWiring : public ::testing::TestWithParam<WiringCase> {};

TEST_P(GuideWiring, CalibrationMeasuresTheAxesAndCorrectedRmsIsFarBelowUncorrected) {
  const WiringCase& c = GetParam();
  constexpr int32_t kFrames = 40;
  const ccdhost::GuideResult guided = Guide(c.wiring, true, kFrames);
  const ccdhost::GuideResult unguided = Guide(c.wiring, false, kFrames);

  const ccdhost::Calibration& cal = guided.calibration;
  const double scale = std::max(std::hypot(c.perX[0], c.perX[1]), std::hypot(c.perY[0], c.perY[1]));
  const double tolerance = 0.15 * scale;
  EXPECT_NEAR(cal.xPerUnitX, c.perX[0], tolerance);
  EXPECT_NEAR(cal.yPerUnitX, c.perX[1], tolerance);
  EXPECT_NEAR(cal.xPerUnitY, c.perY[0], tolerance);
  EXPECT_NEAR(cal.yPerUnitY, c.perY[1], tolerance);

  ASSERT_EQ(guided.samples.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(unguided.samples.size(), static_cast<size_t>(kFrames));
  for (const ccdhost::GuideSample& s : unguided.samples) {
    EXPECT_EQ(s.correctionX, 0);
    EXPECT_EQ(s.correctionY, 0);
  }
  const double guidedRms = guided.samples.back().rms;
  const double unguidedRms = unguided.samples.back().rms;
  EXPECT_LT(guidedRms, 1.0);
  EXPECT_LT(guidedRms, unguidedRms / 4) << "guided " << guidedRms << " px, unguided " << unguidedRms << " px";
  // The running RMS is the RMS of the distances so far.
  double sum = 0;
  for (const ccdhost::GuideSample& s : guided.samples) sum += s.dx * s.dx + s.dy * s.dy;
  EXPECT_NEAR(guidedRms, std::sqrt(sum / kFrames), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Axes, GuideWiring,
    ::testing::Values(WiringCase{"straight", {1, 0, 0, 1}, {kSimPxPerUnitX, 0}, {0, kSimPxPerUnitY}},
                      // Host x drives the simulator's y; host y drives x reversed and doubled.
                      WiringCase{"swapped_reversed", {0, -2, 1, 0}, {0, kSimPxPerUnitY}, {-2 * kSimPxPerUnitX, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Guide, AxisThatNeverMovesTheStarFailsCalibration) {
  // Without guide errors the star never moves; with the random walk it does,
  // but the motion does not reverse with the move.
  const int32_t deadY[4] = {1, 0, 0, 0};
  for (const char* guideErrors : {"Off", "Random"}) {
    SCOPED_TRACE(guideErrors);
    try {
      Guide(deadY, true, 3, guideErrors);
      ADD_FAILURE() << "calibration passed";
    } catch (const ccdhost::HostError& e) {
      EXPECT_NE(std::string(e.what()).find("calibration failed: GuideMove along y"), std::string::npos) << e.what();
    }
  }
}

TEST(Guide, DarkFramesHaveNoStarToLockOn) {
  RestartSimulation();
  ccdsim::CSimulatorPlugIn camera;
  OpenWithGuideErrors(camera, "Off");
  FakeHostClock clock;
  ccdhost::GuideObserver quietGuide;
  ccdhost::CaptureObserver quietCapture;
  ccdhost::GuideSettings settings;
  settings.exposure = {10, 0, 0, 768, 512, 1, false};
  EXPECT_THROW(ccdhost::RunGuiding(camera, settings, clock, quietGuide, quietCapture), ccdhost::HostError);
}

TEST(Guide, CorrectionUndoesTheCalibratedMotion) {
  struct Case {
    const char* name;
    ccdhost::Calibration cal;
  } cases[] = {
      {"axis_aligned", {0.02, 0.0, 0.0, 0.01, 0, 0}},
      {"swapped_reversed", {0.0, 0.01, -0.04, 0.0, 0, 0}},
      {"rotated_30_degrees", {0.02 * 0.8660, 0.02 * 0.5, -0.01 * 0.5, 0.01 * 0.8660, 0, 0}},
  };
  const double errors[][2] = {{1.0, 0.0}, {0.0, -2.5}, {0.73, 1.41}};
  for (const Case& c : cases) {
    for (const auto& e : errors) {
      SCOPED_TRACE(std::string(c.name) + " error (" + std::to_string(e[0]) + ", " + std::to_string(e[1]) + ")");
      int32_t ux = 0, uy = 0;
      ccdhost::ComputeCorrection(c.cal, e[0], e[1], 0.7, &ux, &uy);
      const double movedX = c.cal.xPerUnitX * ux + c.cal.xPerUnitY * uy;
      const double movedY = c.cal.yPerUnitX * ux + c.cal.yPerUnitY * uy;
      // Within the rounding of whole units (at most half a unit per axis).
      EXPECT_NEAR(movedX, -0.7 * e[0], 0.03);
      EXPECT_NEAR(movedY, -0.7 * e[1], 0.03);
    }
  }
}


// The guide loop on the plain simulator for 40 frames of 0.1 s, optionally with
// a GuideMove the guider did not send (a bump to the mount) before one frame.
constexpr int32_t kGoalFrames = 40;
constexpr uint32_t kTenthOfASecond = 10;  // hundredths

struct Bump {
  int32_t frame = 0;  // 0: none
  int32_t amountX = 0, amountY = 0;
};

class Bumper final : public ccdhost::GuideObserver {
 public:
  Bumper(CTelvoCCDPlugIn& camera, const Bump& bump) : camera_(camera), bump_(bump) {}
  void OnFrameStart(const char* what, int32_t index) override {
    if (std::string(what) == "guide" && index == bump_.frame) camera_.GuideMove(bump_.amountX, bump_.amountY);
  }

 private:
  CTelvoCCDPlugIn& camera_;
  Bump bump_;
};

ccdhost::GuideResult GuideSimulator(const char* guideErrors, ccdhost::GuideAlgorithm algorithm, double aggressiveness,
                                    const Bump& bump = {}, const char* noise = "Simulate") {
  RestartSimulation();
  ccdsim::CSimulatorPlugIn camera;
  OpenWithGuideErrors(camera, guideErrors, noise);
  FakeHostClock clock;
  Bumper bumper(camera, bump);
  ccdhost::CaptureObserver quietCapture;
  ccdhost::GuideSettings settings;
  settings.exposure = {kTenthOfASecond, 0, 0, 768, 512, 1, true};
  settings.frames = kGoalFrames;
  settings.algorithm = algorithm;
  settings.aggressiveness = aggressiveness;
  return ccdhost::RunGuiding(camera, settings, clock, bumper, quietCapture);
}

double FinalRms(const ccdhost::GuideResult& result) {
  return result.samples.empty() ? -1.0 : result.samples.back().rms;
}

struct GoalCase {
  const char* guideErrors;
  const char* noise;
  double maxRms;  // px, predictive with its default options
  friend void PrintTo(const GoalCase& c, std::ostream* os) { *os << c.guideErrors << " noise " << c.noise; }
};

class PredictiveGoals : public ::testing::TestWithParam<GoalCase> {};

// The random walk's steps are uniform over 1 px: their unpredictable part
// leaves 0.41 px RMS at best; 0.47 is within 15 % of it. A drift that follows
// the slow sinusoid leaves little but the centroid's noise, and without guide
// errors that noise is all there is; without read noise either, nothing moves.
TEST_P(PredictiveGoals, FinalRmsIsNearTheLimitAndNoWorseThanProportional) {
  const GoalCase& c = GetParam();
  const ccdhost::GuideResult predictive =
      GuideSimulator(c.guideErrors, ccdhost::GuideAlgorithm::Predictive, ccdhost::kDefaultPredictiveAggressiveness, {},
                     c.noise);
  const ccdhost::GuideResult proportional =
      GuideSimulator(c.guideErrors, ccdhost::GuideAlgorithm::Proportional, ccdhost::kDefaultAggressiveness, {}, c.noise);
  ASSERT_EQ(predictive.samples.size(), static_cast<size_t>(kGoalFrames));
  EXPECT_LE(FinalRms(predictive), c.maxRms);
  EXPECT_LE(FinalRms(predictive), FinalRms(proportional));
  // The applied correction is the sent amounts through the calibration, and
  // the proportional loop predicts nothing.
  for (size_t i = 0; i < predictive.samples.size(); ++i) {
    const ccdhost::GuideSample& s = predictive.samples[i];
    double x = 0, y = 0;
    ccdhost::CalibratedMotion(predictive.calibration, s.correctionX, s.correctionY, &x, &y);
    EXPECT_DOUBLE_EQ(s.appliedX, x);
    EXPECT_DOUBLE_EQ(s.appliedY, y);
    EXPECT_EQ(proportional.samples[i].predictedX, 0.0);
    EXPECT_EQ(proportional.samples[i].predictedY, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(GuideErrors, PredictiveGoals,
                         ::testing::Values(GoalCase{"Off", "Simulate", 0.02}, GoalCase{"Random", "Simulate", 0.47},
                                           GoalCase{"Sinusoidal", "Simulate", 0.06},
                                           GoalCase{"Both", "Simulate", 0.47}, GoalCase{"Off", "Off", 0.0},
                                           GoalCase{"Random", "Off", 0.47}, GoalCase{"Sinusoidal", "Off", 0.06},
                                           GoalCase{"Both", "Off", 0.47}),
                         [](const auto& p) { return std::string(p.param.guideErrors) + "_Noise" + p.param.noise; });


// Without guide errors the star stays put, so a bump shows the loop's own
// response: it must pull the star back at least as fast as (1 - k) a frame,
// and never past the lock position. Across the whole range of aggressiveness,
// that is both stability and the absence of oscillation.
class PredictiveBump : public ::testing::TestWithParam<double> {};

TEST_P(PredictiveBump, PullsTheStarBackWithoutOvershoot) {
  const double k = GetParam();
  constexpr Bump kBump{10, 150, -200};  // +3 px on x, -2 px on y
  constexpr double kNoisePx = 0.05;     // the centroid's noise, with a wide margin
  const ccdhost::GuideResult result = GuideSimulator("Off", ccdhost::GuideAlgorithm::Predictive, k, kBump);
  ASSERT_EQ(result.samples.size(), static_cast<size_t>(kGoalFrames));
  const double jumpX = kBump.amountX * kSimPxPerUnitX, jumpY = kBump.amountY * kSimPxPerUnitY;
  for (const ccdhost::GuideSample& s : result.samples) {
    SCOPED_TRACE("frame " + std::to_string(s.frame));
    if (s.frame < kBump.frame) {
      EXPECT_LT(std::hypot(s.dx, s.dy), kNoisePx);
      continue;
    }
    const double left = std::pow(1.0 - k, s.frame - kBump.frame);
    EXPECT_NEAR(s.dx, left * jumpX, kNoisePx + 0.02 * std::abs(jumpX));
    EXPECT_NEAR(s.dy, left * jumpY, kNoisePx + 0.02 * std::abs(jumpY));
    // A bump is not a drift: the prediction stays at nothing.
    EXPECT_LT(std::hypot(s.predictedX, s.predictedY), kNoisePx);
  }
}

INSTANTIATE_TEST_SUITE_P(Aggressiveness, PredictiveBump, ::testing::Values(0.05, 0.3, 0.7, 1.0),
                         [](const auto& p) { return std::to_string(std::lround(p.param * 100)) + "_percent"; });

// With both guide errors the bump must not throw the learned motion off: the
// star is back within the random walk's reach in a frame, and the prediction
// barely moves.
TEST(PredictiveBumpWithGuideErrors, RecoversWithinAFewFramesAndKeepsTheLearnedDrift) {
  constexpr Bump kBump{15, 150, -200};
  constexpr int32_t kFramesWatched = 5;
  const ccdhost::GuideResult result =
      GuideSimulator("Both", ccdhost::GuideAlgorithm::Predictive, ccdhost::kDefaultPredictiveAggressiveness, kBump);
  ASSERT_EQ(result.samples.size(), static_cast<size_t>(kGoalFrames));
  const ccdhost::GuideSample& before = result.samples[kBump.frame - 2];
  const ccdhost::GuideSample& hit = result.samples[kBump.frame - 1];
  EXPECT_GT(hit.dx, 2.0);
  EXPECT_LT(hit.dy, -1.0);
  for (int32_t n = kBump.frame; n < kBump.frame + kFramesWatched; ++n) {
    const ccdhost::GuideSample& s = result.samples[n];
    SCOPED_TRACE("frame " + std::to_string(s.frame));
    // One frame's unpredictable step is at most 0.5 px from its mean per axis.
    EXPECT_LT(std::max(std::abs(s.dx), std::abs(s.dy)), 0.75);
    EXPECT_NEAR(s.predictedX, before.predictedX, 0.05);
    EXPECT_NEAR(s.predictedY, before.predictedY, 0.05);
  }
}

// Frame-to-frame correlation of the offsets: strongly negative when a loop
// overshoots and the star alternates sides.
double LagOneCorrelation(const ccdhost::GuideResult& result) {
  double lagged = 0.0, squares = 0.0;
  for (size_t i = 1; i < result.samples.size(); ++i) {
    const ccdhost::GuideSample& a = result.samples[i - 1];
    const ccdhost::GuideSample& b = result.samples[i];
    lagged += a.dx * b.dx + a.dy * b.dy;
    squares += b.dx * b.dx + b.dy * b.dy;
  }
  return lagged / squares;
}

// At the ends of its range the predictive loop stays locked on the random walk
// (the unguided star drifts ~10 px in this run) and does not alternate sides
// as the proportional loop does at its top end.
TEST(PredictiveRange, StaysLockedAtBothEndsAndRefusesValuesOutsideIt) {
  constexpr double kOvershootCorrelation = -0.3;
  for (const double k : {0.05, ccdhost::kMaxPredictiveAggressiveness}) {
    SCOPED_TRACE("aggressiveness " + std::to_string(k));
    const ccdhost::GuideResult result = GuideSimulator("Both", ccdhost::GuideAlgorithm::Predictive, k);
    EXPECT_LT(FinalRms(result), 1.5);
    EXPECT_GT(LagOneCorrelation(result), kOvershootCorrelation);
  }
  const ccdhost::GuideResult overshooting =
      GuideSimulator("Both", ccdhost::GuideAlgorithm::Proportional, ccdhost::kMaxAggressiveness);
  EXPECT_LT(LagOneCorrelation(overshooting), kOvershootCorrelation);
  for (const double k : {0.0, 1.5}) {
    SCOPED_TRACE("aggressiveness " + std::to_string(k));
    EXPECT_THROW(GuideSimulator("Both", ccdhost::GuideAlgorithm::Predictive, k), ccdhost::HostError);
  }
}


// The proportional loop as it was before the predictive one came: the same
// corrections, frame for frame, and the same final RMS as it gave then on the
// fake clock. At its top end it overshoots every frame, as it always did.
TEST(ProportionalLoop, GivesTheCorrectionsItAlwaysGave) {
  struct Case {
    const char* guideErrors;
    double aggressiveness;
    double finalRms;
    std::vector<std::pair<int32_t, int32_t>> firstCorrections;
  } cases[] = {
      {"Both", ccdhost::kDefaultAggressiveness, 0.7270394864125227,
       {{-30, -18}, {-28, -52}, {-13, -52}, {-5, -38}, {2, -33}, {-18, -17},
        {-6, -14}, {-3, -1}, {-28, -10}, {-34, -31}, {-37, -21}, {-26, -21}}},
      {"Off", ccdhost::kMaxAggressiveness, 0.083066154378731896,
       {{1, 0}, {-1, -3}, {0, 3}, {0, -1}, {1, 1}, {0, -2},
        {-1, 4}, {0, -6}, {0, 7}, {1, -8}, {-1, 9}, {1, -11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guideErrors) + " aggressiveness " + std::to_string(c.aggressiveness));
    const ccdhost::GuideResult result =
        GuideSimulator(c.guideErrors, ccdhost::GuideAlgorithm::Proportional, c.aggressiveness);
    ASSERT_EQ(result.samples.size(), static_cast<size_t>(kGoalFrames));
    EXPECT_EQ(result.leadInX, 0);
    EXPECT_EQ(result.leadInY, 0);
    for (size_t i = 0; i < c.firstCorrections.size(); ++i) {
      EXPECT_EQ(result.samples[i].correctionX, c.firstCorrections[i].first) << "frame " << i + 1;
      EXPECT_EQ(result.samples[i].correctionY, c.firstCorrections[i].second) << "frame " << i + 1;
    }
    EXPECT_NEAR(FinalRms(result), c.finalRms, 1e-9);
  }
}

}  // namespace
}  // namespace ccdhost_test
