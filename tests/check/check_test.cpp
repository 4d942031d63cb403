// `ccdhost check` against modules whose conformance is known: ccdsim and a
// conforming test camera pass everything; each broken copy of the test camera
// is caught by the check that owns the rule it breaks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "host/check/checker.h"
#include "test_cameras.h"
#include "tests/support/run_host.h"

namespace {

using ccdcheck::CheckOutcome;
using ccdcheck::Verdict;

// Limits scaled well beyond what any of these modules needs, so that a loaded
// machine cannot fail a conforming module.
constexpr double kGenerousScale = 10.0;
// Still generous for the broken modules, whose faults are far past the limits
// (a 0.6 s status poll, calls that never return), and keeps hangs short.
constexpr double kBrokenScale = 3.0;

std::string CameraPath(std::string_view fault) {
  for (const TestCameraModule& m : kTestCameras) {
    if (m.fault == fault) return m.path;
  }
  ADD_FAILURE() << "no test camera built for " << fault;
  return "";
}

std::vector<CheckOutcome> Check(const std::string& path, double scale, std::vector<std::string> only = {}) {
  ccdcheck::CheckOptions options;
  options.modulePath = path;
  options.timeScale = scale;
  options.only = std::move(only);
  return ccdcheck::RunChecks(options);
}

// Every outcome on its own line, for failure messages.
std::string Report(const std::vector<CheckOutcome>& outcomes) {
  std::string text;
  for (const CheckOutcome& o : outcomes) {
    text += std::string(ccdcheck::VerdictName(o.verdict)) + " " + o.info.id + ": " + o.reason + "\n";
  }
  return text;
}

const CheckOutcome* Find(const std::vector<CheckOutcome>& outcomes, const std::string& id) {
  for (const CheckOutcome& o : outcomes) {
    if (o.info.id == id) return &o;
  }
  return nullptr;
}

struct ConformingCase {
  const char* name;
  std::string path;
};

void PrintTo(const ConformingCase& c, std::ostream* out) { *out << c.name; }

class ConformingModule : public ::testing::TestWithParam<ConformingCase> {};

TEST_P(ConformingModule, PassesEveryCheck) {
  const std::vector<CheckOutcome> outcomes = Check(GetParam().path, kGenerousScale);
  ASSERT_EQ(outcomes.size(), ccdcheck::ListChecks().size());
  for (const CheckOutcome& o : outcomes) {
    EXPECT_EQ(o.verdict, Verdict::kPass) << o.info.id << ": " << o.reason << "\n" << o.output;
  }
  EXPECT_FALSE(ccdcheck::AnyFailed(outcomes));
}

INSTANTIATE_TEST_SUITE_P(Modules, ConformingModule,
                         ::testing::Values(ConformingCase{"ccdsim", CCDSIM_MODULE},
                                           ConformingCase{"test_camera", CameraPath("none")}),
                         [](const auto& param) { return std::string(param.param.name); });

struct BrokenCase {
  const char* fault;
  const char* check;
  Verdict verdict;
  const char* reasonHas;
  bool crashes = false;  // the module takes the child process down
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.fault << " caught by " << c.check; }

class BrokenModule : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModule, IsCaughtByTheCheckThatOwnsTheRule) {
  const BrokenCase& c = GetParam();
  const std::vector<CheckOutcome> outcomes = Check(CameraPath(c.fault), kBrokenScale);
  const CheckOutcome* o = Find(outcomes, c.check);
  ASSERT_NE(o, nullptr) << "no check " << c.check;
  EXPECT_EQ(o->verdict, c.verdict) << Report(outcomes);
  EXPECT_NE(o->reason.find(c.reasonHas), std::string::npos) << o->reason;
  // A signal, or under a sanitizer its report: the reason names which.
  if (c.crashes) {
    EXPECT_EQ(o->reason.rfind("crashed (", 0), 0u) << o->reason;
  }
  if (c.verdict == Verdict::kFail) {
    EXPECT_TRUE(ccdcheck::AnyFailed(outcomes));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenModule,
    ::testing::Values(
        BrokenCase{"crash_reading_closed", "robustness.call_order", Verdict::kFail,
                   "in ReadImage (ReadImage before Open)", true},
        BrokenCase{"hang_odd_rows", "readout.subframe_7x3", Verdict::kFail, "ReadImage did not return within"},
        BrokenCase{"misnamed_export", "loading.entry_points", Verdict::kFail, "does not export DeletePlugIn"},
        BrokenCase{"misnamed_export", "loading.exports", Verdict::kWarn, "DeletePlugin"},
        BrokenCase{"misnamed_export", "connection.open_choices", Verdict::kSkip, "module does not load"},
        BrokenCase{"extra_export", "loading.exports", Verdict::kWarn, "1 symbol besides the two entry points: TestCameraDebugLevel"},
        BrokenCase{"percent_backwards", "readout.full_frame", Verdict::kFail, "the percentage went down from"},
        BrokenCase{"short_buffer", "connection.buffer_size", Verdict::kFail,
                   "while writing the last pixel (index 3071) of the 64 x 48 frame buffer", true},
        BrokenCase{"strncpy_texts", "description.untouched", Verdict::kFail, "first at cameraName[12]"},
        BrokenCase{"unterminated_name", "description.texts", Verdict::kFail,
                   "cameraName is not terminated within its 15 bytes"},
        BrokenCase{"negative_subframe", "exposure.subframes", Verdict::kFail,
                   "accepted a subframe at a negative column"},
        BrokenCase{"shutter_while_reading", "exposure.light_frame", Verdict::kFail,
                   "shutter open while reading"},
        BrokenCase{"ignores_abort", "exposure.abort", Verdict::kFail, "still exposing"},
        BrokenCase{"slow_status", "exposure.status_codes", Verdict::kFail, "GetStatus"},
        BrokenCase{"stride_sensor_width", "readout.inner_subframe", Verdict::kFail, "past the subframe's"},
        BrokenCase{"leaks_descriptor", "loading.cycles", Verdict::kFail, "open file descriptors grew"},
        BrokenCase{"chunk_zero", "readout.subframe_1x1", Verdict::kFail,
                   "did not report done within 1000 calls"}),
    [](const auto& param) { return std::string(param.param.fault) + "_" + std::to_string(param.index); });

TEST(CheckRunner, GoesOnAfterACrashAndPassesTheRest) {
  const std::vector<CheckOutcome> outcomes = Check(CameraPath("crash_reading_closed"), kGenerousScale);
  ASSERT_EQ(outcomes.size(), ccdcheck::ListChecks().size());
  for (const CheckOutcome& o : outcomes) {
    const bool crashing = o.info.id == "robustness.call_order";
    EXPECT_EQ(o.verdict, crashing ? Verdict::kFail : Verdict::kPass) << o.info.id << ": " << o.reason;
    if (crashing) {
      EXPECT_EQ(o.reason.rfind("crashed (", 0), 0u) << o.reason;
    }
  }
}

TEST(CheckRunner, KeepsWhatTheModulePrintsOutOfTheReport) {
  const std::vector<CheckOutcome> outcomes = Check(CameraPath("chatty"), kGenerousScale, {"description.texts"});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].verdict, Verdict::kPass) << outcomes[0].reason;
  EXPECT_NE(outcomes[0].output.find("test camera: describing myself"), std::string::npos) << outcomes[0].output;
  EXPECT_NE(outcomes[0].output.find("test camera: on stderr too"), std::string::npos) << outcomes[0].output;
}

TEST(CheckRunner, NeverLoadsTheModuleIntoItsOwnProcess) {
  const std::string path = CameraPath("none");
  const std::vector<CheckOutcome> outcomes = Check(path, kGenerousScale, {"loading", "connection"});
  ASSERT_FALSE(outcomes.empty());
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(mapped.empty());
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(mapped.find(name), std::string::npos) << name << " is mapped into the checker";
}

TEST(CheckRunner, RunsOnlyTheSelectedChecksInListOrder) {
  const std::vector<CheckOutcome> outcomes =
      Check(CameraPath("none"), kGenerousScale, {"readout.subframe_1", "loading.dlopen"});
  ASSERT_EQ(outcomes.size(), 2u) << Report(outcomes);
  EXPECT_EQ(outcomes[0].info.id, "loading.dlopen");
  EXPECT_EQ(outcomes[1].info.id, "readout.subframe_1x1");
}

TEST(CheckRunner, FailsEveryCheckOfAFileThatIsNoModule) {
  const std::vector<CheckOutcome> outcomes = Check(CCDHOST_EXE, kGenerousScale, {"loading", "exposure.abort"});
  ASSERT_FALSE(outcomes.empty());
  for (const CheckOutcome& o : outcomes) {
    // An executable may even dlopen; it never has the entry points.
    if (o.info.id == "loading.dlopen" || o.info.id == "loading.exports") continue;
    EXPECT_TRUE(o.verdict == Verdict::kFail || o.verdict == Verdict::kSkip) << o.info.id << ": " << o.reason;
  }
  EXPECT_TRUE(ccdcheck::AnyFailed(outcomes));
}

using ccdsim::testing::HostRun;

HostRun RunHost(const std::string& args) { return ccdsim::testing::RunProgram(CCDHOST_EXE, args); }

std::string ModuleArg(std::string_view fault) { return "check --timeout-scale 10 --module '" + CameraPath(fault) + "'"; }

TEST(CheckCommand, ExitsZeroWithWarningsAndWritesJson) {
  const HostRun run = RunHost(ModuleArg("extra_export") + " --only loading --json");
  ASSERT_EQ(run.status, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_TRUE(report.at("passed").get<bool>());
  EXPECT_EQ(report.at("summary").at("warn").get<int>(), 1);
  EXPECT_EQ(report.at("summary").at("fail").get<int>(), 0);
  bool sawExports = false;
  for (const nlohmann::json& check : report.at("checks")) {
    EXPECT_EQ(check.at("group").get<std::string>(), "Loading");
    const std::string result = check.at("result").get<std::string>();
    if (check.at("id").get<std::string>() == "loading.exports") {
      sawExports = true;
      EXPECT_EQ(result, "WARN");
      EXPECT_NE(check.at("reason").get<std::string>().find("TestCameraDebugLevel"), std::string::npos);
    } else {
      EXPECT_EQ(result, "PASS") << check.dump();
    }
  }
  EXPECT_TRUE(sawExports);
}

TEST(CheckCommand, WritesValidJsonWhateverTheModulePrints) {
  const HostRun run = RunHost(ModuleArg("chatty") + " --only description.texts --json");
  ASSERT_EQ(run.status, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  ASSERT_EQ(report.at("checks").size(), 1u);
  EXPECT_NE(report.at("checks")[0].at("output").get<std::string>().find("describing myself"), std::string::npos);
}

// A usage error: neither success nor the status of a failed check.
constexpr int kUsageError = -2;

struct CommandCase {
  const char* name;
  std::string args;
  int status;  // or kUsageError
  std::string outputHas;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << "ccdhost " << c.args; }

class CheckCommandRun : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CheckCommandRun, ExitsWithItsStatusAndSaysWhy) {
  const HostRun run = RunHost(GetParam().args);
  if (GetParam().status == kUsageError) {
    EXPECT_TRUE(run.status != 0 && run.status != 1) << run.status << "\n" << run.output;
  } else {
    EXPECT_EQ(run.status, GetParam().status) << run.output;
  }
  EXPECT_NE(run.output.find(GetParam().outputHas), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCommandRun,
    ::testing::Values(
        CommandCase{"failed_check", ModuleArg("misnamed_export") + " --only loading.entry", 1,
                    "FAIL  entry_points  does not export DeletePlugIn"},
        CommandCase{"passing_text_report", ModuleArg("none") + " --only description", 0,
                    "3 checks in"},
        CommandCase{"selection_matching_nothing", ModuleArg("none") + " --only nonsense", kUsageError, "matches no check"},
        CommandCase{"missing_module", "check", kUsageError, "--module is required"},
        CommandCase{"list", "check --list", 0, "readout.subframe_7x3"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
