// `ccdhost check` against modules whose conformance is known: ccdsim and a
// conforming test camera pass everything; each broken copy of the test camera
// is caught by the check that owns the rule it breaks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "host/check/checker.h"
#include "host/check/expectations.h"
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

// Finds the module built with the given fault; "none" is the conforming build. An unknown name
// records a test failure and returns an empty path, so the caller goes on and fails again with a
// module that cannot load. The suite parameters below call this as well, outside of a running
// test.
std::string CameraPath(std::string_view fault) {
  for (const TestCameraModule& m : kTestCameras) {
    if (m.fault == fault) return m.path;
  }
  ADD_FAILURE() << "no test camera built for " << fault;
  return "";
}

std::shared_ptr<const ccdcheck::Expectations> TestCameraExpectations() {
  // Read on first use and shared by the tests of this process. If loading throws, the static stays
  // uninitialised, the calling test fails, and the next caller tries again.
  static const auto expect =
      std::make_shared<const ccdcheck::Expectations>(ccdcheck::LoadExpectations(TEST_CAMERA_EXPECT));
  return expect;
}

// Runs the checker in the way the command line does, but returns the outcomes themselves. An empty
// `only` selects all checks; an entry may be a group such as "loading" or the beginning of an id.
// With a null `expect`, the checks that need an expectations file are left out of the result
// rather than reported as skipped.
std::vector<CheckOutcome> Check(const std::string& path, double scale, std::vector<std::string> only = {},
                                std::shared_ptr<const ccdcheck::Expectations> expect = nullptr) {
  ccdcheck::CheckOptions options;
  options.modulePath = path;
  options.timeScale = scale;
  options.only = std::move(only);
  options.expect = std::move(expect);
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

// Returns null when the check did not run, which the tests use to tell "left out" from "skipped".
// The pointer leads into the caller's vector and is valid only as long as that vector is alive and
// unchanged.
const CheckOutcome* Find(const std::vector<CheckOutcome>& outcomes, const std::string& id) {
  for (const CheckOutcome& o : outcomes) {
    if (o.info.id == id) return &o;
  }
  return nullptr;
}

// How many checks run without an expectations file.
size_t GenericCheckCount() {
  size_t n = 0;
  // Counted from the checker's own list, so a new check needs no number changed in this test.
  for (const ccdcheck::CheckInfo& info : ccdcheck::ListChecks()) n += ccdcheck::NeedsExpectations(info) ? 0 : 1;
  return n;
}

// One run of the whole check list that must come out without a single complaint. The name becomes
// the suffix of the test name, so it must be unique and made of letters, digits and underscores.
struct ConformingCase {
  const char* name;
  std::string path;
  bool withExpectations;  // the test camera's file
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// the struct would be printed as raw bytes.
void PrintTo(const ConformingCase& c, std::ostream* out) { *out << c.name; }

class ConformingModule : public ::testing::TestWithParam<ConformingCase> {};

TEST_P(ConformingModule, PassesEveryCheck) {
  const ConformingCase& c = GetParam();
  const std::vector<CheckOutcome> outcomes =
      Check(c.path, kGenerousScale, {}, c.withExpectations ? TestCameraExpectations() : nullptr);
  // The count is compared first, because a check that was silently dropped would leave nothing for
  // the loop to complain about. With the file the full list must run, without it just the generic
  // part.
  ASSERT_EQ(outcomes.size(), c.withExpectations ? ccdcheck::ListChecks().size() : GenericCheckCount());
  for (const CheckOutcome& o : outcomes) {
    // Warnings and skips are refused here too. AnyFailed alone would let them through.
    EXPECT_EQ(o.verdict, Verdict::kPass) << o.info.id << ": " << o.reason << "\n" << o.output;
  }
  EXPECT_FALSE(ccdcheck::AnyFailed(outcomes));
}

// ccdsim with its own expectations file runs as a ctest of the command line.
INSTANTIATE_TEST_SUITE_P(
    Modules, ConformingModule,
    ::testing::Values(ConformingCase{"ccdsim", CCDSIM_MODULE, false},
                      ConformingCase{"test_camera", CameraPath("none"), false},
                      ConformingCase{"test_camera_expected", CameraPath("none"), true},
                      ConformingCase{"empty_done_at_zero", CameraPath("empty_done_at_zero"), false},
                      ConformingCase{"empty_done_at_zero_expected", CameraPath("empty_done_at_zero"), true}),
    [](const auto& param) { return std::string(param.param.name); });

// One fault paired with one check that must notice it. The same fault may stand in several rows:
// misnamed_export has three, as it fails entry_points, draws a warning from exports and makes
// open_choices skip.
struct BrokenCase {
  const char* fault;
  const char* check;
  // Without an expectations file; none for an expect check, which then does
  // not run, and no check may fail.
  std::optional<Verdict> without;
  // May be stricter than the verdict without the file: shared_random is a warning there and a
  // failure here.
  Verdict with;  // with the test camera's expectations file
  // A part of the reason that must appear word for word. It proves that the check complained about
  // this fault and not about something else that happened to go wrong.
  const char* reasonHas;
  bool crashes = false;  // the module takes the child process down
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.fault << " caught by " << c.check; }

class BrokenModule : public ::testing::TestWithParam<BrokenCase> {};

// Asserts that the owning check ran, gave the wanted verdict and named the fault. The assertion on
// the pointer leaves this helper before the pointer is used, but it does not end the calling test.
void ExpectCaught(const BrokenCase& c, const std::vector<CheckOutcome>& outcomes, Verdict verdict) {
  const CheckOutcome* o = Find(outcomes, c.check);
  ASSERT_NE(o, nullptr) << "no check " << c.check << "\n" << Report(outcomes);
  EXPECT_EQ(o->verdict, verdict) << Report(outcomes);
  EXPECT_NE(o->reason.find(c.reasonHas), std::string::npos) << o->reason;
  // A signal, or under a sanitizer its report: the reason names which.
  if (c.crashes) {
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // reason begins with the text.
    EXPECT_EQ(o->reason.rfind("crashed (", 0), 0u) << o->reason;
  }
  // Nothing is asserted about AnyFailed for a warning or a skip, since another check of the same
  // run may have failed. With misnamed_export, loading.exports only warns while
  // loading.entry_points fails.
  if (verdict == Verdict::kFail) {
    EXPECT_TRUE(ccdcheck::AnyFailed(outcomes));
  }
}

// Tests each row twice. The first run takes all generic checks, so the broken module also has to
// get through the rest of the list; the second takes the owning check alone, with the expectations
// file, which keeps it short.
TEST_P(BrokenModule, IsCaughtByTheCheckThatOwnsTheRule) {
  const BrokenCase& c = GetParam();
  const std::string path = CameraPath(c.fault);
  {
    // Added to the failure messages until the enclosing block ends, so the second run does not
    // carry it.
    SCOPED_TRACE("without an expectations file");
    const std::vector<CheckOutcome> outcomes = Check(path, kBrokenScale);
    if (c.without) {
      ExpectCaught(c, outcomes, *c.without);
    } else {
      // The fault breaks no rule of the header, only a promise of the expectations file. Without
      // that file the owning check must be absent and the module must count as conforming.
      EXPECT_EQ(Find(outcomes, c.check), nullptr);
      EXPECT_FALSE(ccdcheck::AnyFailed(outcomes)) << Report(outcomes);
    }
  }
  SCOPED_TRACE("with the expectations file");
  // The path and scale are those of the first run; what differs is the selection and the file, so
  // a different verdict comes from these two.
  ExpectCaught(c, Check(path, kBrokenScale, {c.check}, TestCameraExpectations()), c.with);
}

// Short names that keep the rows of the table below readable.
constexpr Verdict kFail = Verdict::kFail;
constexpr Verdict kWarn = Verdict::kWarn;
constexpr Verdict kSkip = Verdict::kSkip;

// Each row gives the fault, the check, the verdicts without and with the file, and a part of the
// reason. The numbers follow from the test camera's 64 x 48 sensor: 64 * 48 = 3072 pixels, so the
// last index is 3071; done_early leaves 64 pixels from row 47, column 0, which is the whole last
// row; twice the sensor is 128 x 96. The row index is added to the test name because faults
// repeat, so a row inserted in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenModule,
    ::testing::Values(
        BrokenCase{"crash_reading_closed", "robustness.call_order", kFail, kFail,
                   "in ReadImage (ReadImage before Open)", true},
        BrokenCase{"hang_odd_rows", "readout.subframe_7x3", kFail, kFail, "ReadImage did not return within"},
        BrokenCase{"misnamed_export", "loading.entry_points", kFail, kFail, "does not export DeletePlugIn"},
        BrokenCase{"misnamed_export", "loading.exports", kWarn, kWarn, "DeletePlugin"},
        BrokenCase{"misnamed_export", "connection.open_choices", kSkip, kSkip, "the module does not load"},
        BrokenCase{"extra_export", "loading.exports", kWarn, kWarn,
                   "1 symbol besides the two entry points: TestCameraDebugLevel"},
        BrokenCase{"percent_backwards", "readout.full_frame", kFail, kFail, "the percentage went down from"},
        BrokenCase{"short_buffer", "connection.buffer_size", kFail, kFail,
                   "after GetImageBuffer returned (writing the last pixel (index 3071) of the 64 x 48 frame buffer "
                   "after Open)",
                   true},
        BrokenCase{"strncpy_texts", "description.untouched", kFail, kFail, "first at cameraName[12]"},
        BrokenCase{"unterminated_name", "description.texts", kFail, kFail,
                   "cameraName is not terminated within its 15 bytes"},
        BrokenCase{"negative_subframe", "exposure.subframes", kFail, kFail, "accepted a subframe at a negative column"},
        // Every failing case is reported, not only the first.
        BrokenCase{"negative_subframe", "exposure.subframes", kFail, kFail,
                   "; a subframe of negative height on a fresh object: StartExposure accepted"},
        BrokenCase{"shutter_while_reading", "exposure.light_frame", kFail, kFail, "shutter open while reading"},
        BrokenCase{"ignores_abort", "exposure.abort", kFail, kFail, "still exposing"},
        BrokenCase{"slow_status", "exposure.status_codes", kFail, kFail, "GetStatus"},
        BrokenCase{"stride_sensor_width", "readout.inner_subframe", kFail, kFail, "past the subframe's"},
        BrokenCase{"leaks_descriptor", "loading.cycles", kFail, kFail, "open file descriptors grew"},
        BrokenCase{"chunk_zero", "readout.subframe_1x1", kFail, kFail, "did not report done within 1000 calls"},
        BrokenCase{"crash_on_load", "loading.dlopen", kFail, kFail, "in dlopen", true},
        BrokenCase{"crash_on_load", "readout.full_frame", kSkip, kSkip, "the module does not load: crashed ("},
        BrokenCase{"leaks_per_object", "memory.object_cycles", kFail, kFail, "bytes per cycle"},
        BrokenCase{"delete_noop", "memory.object_cycles", kFail, kFail, "bytes per cycle"},
        BrokenCase{"close_keeps_buffer", "memory.open_cycles", kFail, kFail, "bytes per cycle"},
        BrokenCase{"open_leaks", "memory.open_cycles", kFail, kFail, "bytes per cycle"},
        BrokenCase{"shared_random", "threads.two_threads", kWarn, kFail, "the frames differ, first at pixel"},
        BrokenCase{"bin_zero_oversize", "robustness.exposure_arguments", kFail, kFail,
                   "binning 0 x 0 over twice the sensor: accepted, and GetSubframe now reports 128 x 96"},
        // The finding outlives a teardown that crashes after it.
        BrokenCase{"closed_read_then_crash", "robustness.call_order", kFail, kFail,
                   "before that: ReadImage before Open: ReadImage answered 7"},
        BrokenCase{"skips_reading", "exposure.dark_frame", kFail, kFail, "went from exposing straight to idle"},
        // Rules checked again on later calls, after Close and Open, and over a whole phase.
        BrokenCase{"subframe_kept_on_reopen", "connection.fixed_answers", kFail, kFail,
                   "after Open GetSubframe reports 32 x 24 at (0, 0); the header promises zeros after Open"},
        BrokenCase{"later_exposures_skip_reading", "exposure.dark_frame", kFail, kFail,
                   "went from exposing straight to idle"},
        BrokenCase{"reopen_shares_buffer", "loading.two_objects", kFail, kFail,
                   "two open objects share frame buffer memory after the second object's Close and Open"},
        BrokenCase{"late_poll_skips_reading", "exposure.phases_at_polls", kFail, kFail,
                   "after StartExposure found the camera idle"},
        // Leaks of what a host repeats, on each measure.
        BrokenCase{"exposure_leaks", "memory.exposure_cycles", kFail, kFail, "the heap in use grew by"},
        BrokenCase{"description_leaks", "memory.description_cycles", kFail, kFail, "the heap in use grew by"},
        BrokenCase{"reopen_maps", "memory.reopen_cycles", kFail, kFail, "the address space grew by"},
        BrokenCase{"exposure_thread", "memory.exposure_cycles", kFail, kFail, "the thread count grew by"},
        BrokenCase{"exposure_thread", "memory.exposure_cycles", kFail, kFail, "the address space grew by"},
        // Done must mean every pixel written, binned readouts included.
        BrokenCase{"done_early", "readout.full_frame", kFail, kFail,
                   "reported done with 64 of its 3072 pixels never written, first at row 47, column 0"},
        BrokenCase{"bins_itself", "readout.binned_2x2", kFail, kFail, "pixels never written"},
        // Answers the header fixes.
        BrokenCase{"pixel_size_binned", "connection.fixed_answers", kFail, kFail,
                   "GetPixelSize reported 10.8 x 10.8 um binned and 5.4 x 5.4 um unbinned"},
        BrokenCase{"always_false_one", "connection.fixed_answers", kFail, kFail,
                   "QueryAlwaysFalse answered 1 on a fresh object"},
        BrokenCase{"run_options_closed_ok", "connection.fixed_answers", kFail, kFail,
                   "SetRunOptions on a fresh object answered ResultOk; the header allows ErrNotOpen"},
        BrokenCase{"run_options_closed_lost", "expect.wait_delay", std::nullopt, kFail,
                   "set while closed, then Open returned after"},
        BrokenCase{"readout_per_thread", "threads.handover", kFail, kFail,
                   "handed from thread to thread reported done with 3072 of its 3072 pixels never written"},
        BrokenCase{"keeps_status_pointer", "robustness.kept_pointers", kFail, kFail,
                   "after ReadImage a byte of memory the module was given by an earlier call changed"},
        BrokenCase{"echo_light_flag", "robustness.exposure_arguments", kFail, kFail,
                   "light flag -1: GetStatus reported the shutter flag -1 while exposing"},
        // Process-wide side effects warn.
        BrokenCase{"signal_at_load", "process.side_effects", kWarn, kWarn,
                   "while it was loaded the module changed the handler of SIGINT from default to handler"},
        BrokenCase{"chatty", "process.side_effects", kWarn, kWarn,
                   "the module wrote 31 bytes to standard output"},
        BrokenCase{"values_swapped", "expect.description", std::nullopt, kFail,
                   "option \"Read noise\" choice 0 is \"Normal\" = 0, expected \"Normal\" = 1"},
        BrokenCase{"pixel_size_metres", "expect.pixel_size", std::nullopt, kFail, "expected 5.4 x 5.4 um"},
        BrokenCase{"noise_ignored", "expect.noise", std::nullopt, kFail, "expected a rise of at least 2"},
        BrokenCase{"guide_ignored", "expect.guide_move", std::nullopt, kFail, "by (+0.000, +0.000) px"},
        BrokenCase{"star_misplaced", "expect.guide_move", std::nullopt, kFail,
                   "the brightest star is at (30.00, 40.00)"},
        BrokenCase{"star_misplaced", "expect.frame", std::nullopt, kFail, "on a fresh thread has CRC-32"},
        BrokenCase{"delay_ignored", "expect.wait_delay", std::nullopt, kFail, "expected at least 0.20 s"}),
    [](const auto& param) { return std::string(param.param.fault) + "_" + std::to_string(param.index); });

// The crash happens in a child process, so it may cost the module one check but not the ones that
// follow. The count shows that the list was run to its end.
TEST(CheckRunner, GoesOnAfterACrashAndPassesTheRest) {
  const std::vector<CheckOutcome> outcomes = Check(CameraPath("crash_reading_closed"), kGenerousScale);
  ASSERT_EQ(outcomes.size(), GenericCheckCount());
  for (const CheckOutcome& o : outcomes) {
    const bool crashing = o.info.id == "robustness.call_order";
    // The other checks must pass outright: a skip here would mean that the crash had spread to
    // checks that do not depend on it.
    EXPECT_EQ(o.verdict, crashing ? Verdict::kFail : Verdict::kPass) << o.info.id << ": " << o.reason;
    if (crashing) {
      EXPECT_EQ(o.reason.rfind("crashed (", 0), 0u) << o.reason;
    }
  }
}

// Text printed by the module on standard output and standard error belongs in the outcome's output
// field. It must be kept there, and it must not turn a passing check into a failing one.
TEST(CheckRunner, KeepsWhatTheModulePrintsOutOfTheReport) {
  const std::vector<CheckOutcome> outcomes = Check(CameraPath("chatty"), kGenerousScale, {"description.texts"});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].verdict, Verdict::kPass) << outcomes[0].reason;
  EXPECT_NE(outcomes[0].output.find("test camera: describing myself"), std::string::npos) << outcomes[0].output;
  EXPECT_NE(outcomes[0].output.find("test camera: on stderr too"), std::string::npos) << outcomes[0].output;
}

// Runs checks that load and open the module, then looks for its file among the mappings of this
// process. A module mapped here could take the checker down with it when it crashes.
TEST(CheckRunner, NeverLoadsTheModuleIntoItsOwnProcess) {
  const std::string path = CameraPath("none");
  const std::vector<CheckOutcome> outcomes = Check(path, kGenerousScale, {"loading", "connection"});
  ASSERT_FALSE(outcomes.empty());
  std::ifstream maps("/proc/self/maps");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // With an empty listing, for instance where /proc is not available, the search below would find
  // nothing and pass without having tested anything.
  ASSERT_FALSE(mapped.empty());
  // The file name alone is searched for, since the listing shows the path as the kernel resolved
  // it. For "a/b.so" the slash is at 1 and the name starts at 2; without a slash, npos + 1 wraps
  // to 0 and the whole path is kept.
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(mapped.find(name), std::string::npos) << name << " is mapped into the checker";
}

// The selection is given in the reverse of the expected order, so the outcomes show that the
// checker's list decides the order. The shortened id "readout.subframe_1" has to pick the 1x1
// check and leave out the others, such as subframe_7x3.
TEST(CheckRunner, RunsOnlyTheSelectedChecksInListOrder) {
  const std::vector<CheckOutcome> outcomes =
      Check(CameraPath("none"), kGenerousScale, {"readout.subframe_1", "loading.dlopen"});
  ASSERT_EQ(outcomes.size(), 2u) << Report(outcomes);
  EXPECT_EQ(outcomes[0].info.id, "loading.dlopen");
  EXPECT_EQ(outcomes[1].info.id, "readout.subframe_1x1");
}

TEST(CheckRunner, SkipsWhatNeedsAModuleThatCrashesWhileLoading) {
  const std::vector<CheckOutcome> outcomes = Check(CameraPath("crash_on_load"), kGenerousScale);
  ASSERT_EQ(outcomes.size(), GenericCheckCount());
  for (const CheckOutcome& o : outcomes) {
    if (o.info.id == "loading.exports") continue;  // read from the file, never loaded
    // These two have loading as their subject, so the crash is their failure. The remaining checks
    // never get a module to work with and must say so by skipping, not by failing for a fault that
    // is not theirs.
    const bool loading = o.info.id == "loading.dlopen" || o.info.id == "loading.entry_points";
    EXPECT_EQ(o.verdict, loading ? Verdict::kFail : Verdict::kSkip) << o.info.id << ": " << o.reason;
  }
}

// Uses the ccdhost program itself as a file that exists and is well-formed but has no entry
// points.
TEST(CheckRunner, FailsEveryCheckOfAFileThatIsNoModule) {
  const std::vector<CheckOutcome> outcomes = Check(CCDHOST_EXE, kGenerousScale, {"loading", "exposure.abort"});
  ASSERT_FALSE(outcomes.empty());
  for (const CheckOutcome& o : outcomes) {
    // An executable may even dlopen; it never has the entry points.
    if (o.info.id == "loading.dlopen" || o.info.id == "loading.exports") continue;
    // Either verdict will do, as a check that cannot start without the module skips. What must not
    // happen is a pass or a mere warning.
    EXPECT_TRUE(o.verdict == Verdict::kFail || o.verdict == Verdict::kSkip) << o.info.id << ": " << o.reason;
  }
  // The loop would also accept a run made of skips alone, so at least one real failure is demanded
  // here.
  EXPECT_TRUE(ccdcheck::AnyFailed(outcomes));
}

// One expectations file that must be refused. The name is used twice, in the temporary file's name
// and in the test's name, so it has to be unique and suit both.
struct BadExpectations {
  const char* name;
  const char* text;
  // Must name the offending key or field, so that whoever wrote the file can find the mistake.
  const char* errorHas;
};

void PrintTo(const BadExpectations& c, std::ostream* out) { *out << c.name; }

class ExpectationsFile : public ::testing::TestWithParam<BadExpectations> {};

TEST_P(ExpectationsFile, IsRefusedSayingWhatIsWrong) {
  const std::string path = ::testing::TempDir() + "ccdcheck_" + GetParam().name + ".expect.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadExpectations opens it.
  std::ofstream(path) << GetParam().text;
  try {
    ccdcheck::LoadExpectations(path);
    // Reached only if nothing was thrown, which means the bad file was accepted. An exception of a
    // type other than runtime_error is not caught below and fails the test as well.
    ADD_FAILURE() << "accepted " << GetParam().text;
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // The message must begin with the path, so that the user sees which file is meant.
    EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
    EXPECT_NE(what.find(GetParam().errorHas), std::string::npos) << what;
  }
}

// Apart from not_json, the texts are valid JSON, so the refusal has to come from the checker's own
// rules and not from the parser. The crc32 "12ab" has 4 digits where 8 are needed, and the guide
// amount has one entry where x and y are needed. The line breaks inside the raw strings are plain
// white space to JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectationsFile,
    ::testing::Values(BadExpectations{"not_json", "{\"sensor\": ", "parse error"},
                      BadExpectations{"unknown_key", R"({"sensorSize": {"width": 1, "height": 1}})",
                                      "unknown key \"sensorSize\""},
                      // Optional keys inside a probe are misspelt as easily.
                      BadExpectations{"unknown_nested_key", R"({"description": {"modelname": "X"}})",
                                      "unknown key \"modelname\" in description"},
                      BadExpectations{"unknown_choice_key",
                                      R"({"description": {"runOptions": [{"name": "D", "choices": [{"lable": "On",
                                      "value": 1}]}]}})",
                                      "unknown key \"lable\" in runOptions choices"},
                      BadExpectations{"missing_field", R"({"sensor": {"width": 1}})", "height"},
                      BadExpectations{"short_crc", R"({"frame": {"exposure": {"duration": 1, "x": 0, "y": 0,
                                      "width": 1, "height": 1, "light": 0}, "crc32": "12ab"}})",
                                      "frame.crc32 must be 8 hex digits"},
                      BadExpectations{"guide_amount", R"({"guideMove": {"amount": [1], "pixelsPerUnit": [1, 1],
                                      "tolerancePx": 1}})",
                                      "guideMove.amount must be [x, y]"}),
    [](const auto& param) { return std::string(param.param.name); });

using ccdsim::testing::HostRun;

// Starts the real program, so these tests cover its argument parsing, exit status and printed
// report, which the direct calls of RunChecks above do not reach.
HostRun RunHost(const std::string& args) { return ccdsim::testing::RunProgram(CCDHOST_EXE, args); }

// The arguments travel as one string, so the path is quoted to survive spaces. The scale of 10
// equals kGenerousScale, for the same reason.
std::string ModuleArg(std::string_view fault) { return "check --timeout-scale 10 --module '" + CameraPath(fault) + "'"; }

// The extra export draws a warning. It must show up in the report and the summary, yet leave
// "passed" true and the exit status 0.
TEST(CheckCommand, ExitsZeroWithWarningsAndWritesJson) {
  const HostRun run = RunHost(ModuleArg("extra_export") + " --only loading --json");
  ASSERT_EQ(run.status, 0) << run.output;
  // Both parse and at throw on malformed text or a missing key, so a change in the report's shape
  // fails the test without further assertions.
  const nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_TRUE(report.at("passed").get<bool>());
  EXPECT_EQ(report.at("summary").at("warn").get<int>(), 1);
  EXPECT_EQ(report.at("summary").at("fail").get<int>(), 0);
  // Set when the loop meets the exports check. Without it, a report that lacks this check would
  // slip through.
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

// Parsing the output is the actual test: anything from the module that landed outside the JSON
// document would make parse throw. The module's text must come back inside the check's "output"
// string.
TEST(CheckCommand, WritesValidJsonWhateverTheModulePrints) {
  const HostRun run = RunHost(ModuleArg("chatty") + " --only description.texts --json");
  ASSERT_EQ(run.status, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  ASSERT_EQ(report.at("checks").size(), 1u);
  EXPECT_NE(report.at("checks")[0].at("output").get<std::string>().find("describing myself"), std::string::npos);
}

// A usage error: neither success nor the status of a failed check.
constexpr int kUsageError = -2;

// One command line with the status and text it must produce. The arguments are a std::string
// because ModuleArg puts them together at run time.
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
    // The exact number is left open. Excluding 0 and 1 is enough to keep a script from taking a
    // mistyped command for a passed or a failed module.
    EXPECT_TRUE(run.status != 0 && run.status != 1) << run.status << "\n" << run.output;
  } else {
    EXPECT_EQ(run.status, GetParam().status) << run.output;
  }
  // Checked for all cases, as the status alone does not tell why the program stopped.
  EXPECT_NE(run.output.find(GetParam().outputHas), std::string::npos) << run.output;
}

// Besides usage errors, the rows expect three statuses: 0 when no check failed, 1 when one did or
// the module did not load, and 2 when the file is refused before any check. TEST_CAMERA_EXPECT is
// joined with the literals around it, so it must be defined as a string literal. The texts "3
// checks in" and "7 checks in" count the description and expect groups, so adding a check to
// either group means changing its number here.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCommandRun,
    ::testing::Values(
        CommandCase{"failed_check", ModuleArg("misnamed_export") + " --only loading.entry", 1,
                    "FAIL  entry_points  does not export DeletePlugIn"},
        // A module that does not load fails the run though no loading check was asked for.
        CommandCase{"crash_on_load_outside_the_selection", ModuleArg("crash_on_load") + " --only readout", 1,
                    "FAIL  preflight"},
        CommandCase{"unloadable_outside_the_selection", ModuleArg("misnamed_export") + " --only readout", 1,
                    "FAIL  preflight"},
        CommandCase{"passing_text_report", ModuleArg("none") + " --only description", 0,
                    "3 checks in"},
        CommandCase{"selection_matching_nothing", ModuleArg("none") + " --only nonsense", kUsageError, "matches no check"},
        CommandCase{"expect_checks_without_a_file", ModuleArg("none") + " --only expect", kUsageError,
                    "expect.* need --expect"},
        CommandCase{"expect_checks", ModuleArg("none") + " --only expect --expect '" TEST_CAMERA_EXPECT "'", 0,
                    "7 checks in"},
        CommandCase{"expect_check_failing", ModuleArg("delay_ignored") + " --only expect --expect '" TEST_CAMERA_EXPECT "'",
                    1, "FAIL  wait_delay"},
        CommandCase{"missing_expectations_file", ModuleArg("none") + " --expect no-such.expect.json", kUsageError,
                    "no-such.expect.json"},
        CommandCase{"missing_module", "check", kUsageError, "--module is required"},
        // A file that is no module of this platform is refused before any check, as describe refuses it.
        CommandCase{"not_a_module", "check --module '" TEST_CAMERA_EXPECT "'", 2, "is not a loadable module: not an ELF file"},
        CommandCase{"no_such_module", "check --module no-such-module.so", 2, "cannot open"},
        CommandCase{"list", "check --list", 0, "readout.subframe_7x3"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
