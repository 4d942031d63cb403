// ccdhost as a user runs it: argument and module errors, help for every
// command, and `describe` against the module's own record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/description_info.h"
#include "loader/module_loader.h"
#include "tests/support/run_host.h"

namespace ccdhost_test {
namespace {

namespace fs = std::filesystem;

using ccdsim::testing::HostRun;

// Runs ccdhost with `args` from a scratch directory, so that nothing depends
// on the working directory.
HostRun RunHost(const std::string& args) {
  // The directory stays between calls, and create_directories accepts one that already exists, so
  // runs can share it.
  const fs::path dir = fs::path(::testing::TempDir()) / "ccdhost_cli";
  fs::create_directories(dir);
  return ccdsim::testing::RunProgram(CCDHOST_EXE, args, dir.string());
}

// Joins a name to the test temp directory without creating or removing anything. The same name
// gives the same path again, so a test can look later for a file that an earlier command named.
std::string Scratch(const char* name) { return (fs::path(::testing::TempDir()) / name).string(); }

// One command line that ccdhost must refuse. `args` is handed over as a single string, so a case
// does its own quoting, and `message` need only appear somewhere in the output.
struct ErrorCase {
  const char* name;
  std::string args;
  int status;  // 0: any non-zero status
  std::string message;
};

// The first `bytes` of the real module: an ELF header whose segments run past the end.
std::string TruncatedModule(size_t bytes) {
  // The copy has a fixed name and is rewritten on each call, so a file left by an earlier run does
  // no harm.
  const std::string path = Scratch("ccdhost_truncated_module.so");
  std::ifstream in(CCDSIM_MODULE, std::ios::binary);
  // The string gets its full size first because read() fills existing storage. A module shorter
  // than `bytes` would leave zeros at the end.
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  // The temporary stream closes at the end of this statement, so the bytes are on disk before a
  // caller passes the path to ccdhost.
  std::ofstream(path, std::ios::binary) << head;
  return path;
}

// Building the table also creates the files its cases point at, so it must run before the commands
// do. Paths are computed here because they depend on the temp directory.
std::vector<ErrorCase> ErrorCases() {
  const std::string notModule = Scratch("ccdhost_not_a_module.so");
  std::ofstream(notModule) << "plain text, not a shared library\n";
  const std::string truncated = TruncatedModule(5000);
  const std::string existing = Scratch("ccdhost_existing.fits");
  // The existing_output case names this file. Its content is read back after all the runs to show
  // that the refusal left it alone.
  std::ofstream(existing) << "kept";
  const std::string missingFolder = Scratch("ccdhost_no_such_folder");
  // Shared tail for the expose cases. It begins with a space so that it can be appended straight
  // to the other arguments.
  const std::string out = " --out " + Scratch("ccdhost_never_written.fits");
  const std::string fifo = Scratch("ccdhost_module.fifo");
  // mkfifo fails when the path already exists, and a FIFO from an earlier run may still be there.
  fs::remove(fifo);
  // A failure is recorded without stopping, because gtest's ASSERT macros return void and cannot
  // be used in a function that returns a value.
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Exact statuses separate the kinds of refusal: 1 for a failed module call, 2 for a module that
  // cannot be used, 3 for a value refused by label or by the predictive algorithm's limits, 4 for
  // an output path. Cases with 0 pin the message but not the number. For
  // subframe_smaller_than_a_bin, a width of 3 at bin 4 gives 3 / 4 = 0 whole bins.
  return {
      {"unknown_connect_label", "expose --noise Loud" + out, 3,
       "unknown label 'Loud' for option 'Noise'; choices: Off, Simulate"},
      {"unknown_guide_errors_label", "guide --guide-errors sometimes", 3,
       "unknown label 'sometimes' for option 'Guide Errors'; choices: Off, Sinusoidal, Random, Both"},
      {"unknown_algorithm", "guide --algorithm sometimes", 0, "--algorithm"},
      {"predictive_overshooting", "guide --aggressiveness 1.5", 3,
       "--aggressiveness 1.5: the predictive algorithm takes 0 < K <= 1"},
      {"predictive_without_feedback", "guide --aggressiveness 0", 3,
       "--aggressiveness 0: the predictive algorithm takes 0 < K <= 1"},
      {"unknown_run_label", "expose --delay maybe" + out, 3, "unknown label 'maybe' for option 'Delay'; choices: On, Off"},
      {"subframe_three_numbers", "expose --subframe 1,2,3" + out, 0, "--subframe"},
      {"subframe_words", "expose --subframe a,b,c,d" + out, 0, "--subframe"},
      {"subframe_zero_width", "expose --subframe 0,0,0,10" + out, 0, "--subframe"},
      {"subframe_negative", "expose --subframe -1,0,10,10" + out, 0, "--subframe"},
      {"subframe_off_the_sensor", "expose --subframe 700,0,100,10" + out, 1, "StartExposure failed: ErrBadSubframe"},
      {"subframe_smaller_than_a_bin", "expose --bin 4 --subframe 0,0,3,10" + out, 0,
       "a subframe of 3 x 10 holds no whole bin of --bin 4"},
      {"negative_duration", "expose --duration -1" + out, 0, "--duration: '-1' is not in [0, 42949.67]"},
      {"nan_duration", "expose --duration nan" + out, 0, "--duration: 'nan' is not a number"},
      {"comma_duration", "expose --duration 1,5" + out, 0, "--duration: '1,5' is not a number"},
      {"fractional_count", "expose --count 2.5" + out, 0, "--count: '2.5' is not a whole number"},
      {"exponent_count", "expose --count 1e3" + out, 0, "--count: '1e3' is not a whole number"},
      // Read as decimal 10, as checked, not as octal 8 (which would fit and expose).
      {"leading_zero_is_decimal", "expose --bin 010 --subframe 0,0,9,10" + out, 0,
       "a subframe of 9 x 10 holds no whole bin of --bin 10"},
      {"nan_guide_duration", "guide --duration nan", 0, "--duration: 'nan' is not a number"},
      {"nan_aggressiveness", "guide --aggressiveness nan", 0, "--aggressiveness: 'nan' is not a number"},
      // The longest duration is taken; the missing folder then stops it before any exposure.
      {"longest_duration", "expose --duration 42949.67 --out " + missingFolder + "/x.fits", 4,
       "--out: folder '" + missingFolder + "'"},
      {"existing_output", "expose --out " + existing, 4, "'" + existing + "' exists; pass --overwrite to replace it"},
      {"folder_pattern", "expose --count 2 --out " + Scratch("od") + "/", 4, "names a folder; give a file name"},
      {"same_fits_and_png", "expose" + out + " --png " + Scratch("ccdhost_never_written.fits"), 4,
       "are the same file"},
      {"same_csv_and_plot", "guide --csv " + Scratch("g.out") + " --plot " + Scratch("g.out"), 4, "are the same file"},
      {"missing_plot_folder", "guide --plot " + missingFolder + "/g.png", 4, "No such file or directory"},
      {"truncated_module", "expose --module " + truncated + out, 2,
       "'" + truncated + "' is not a loadable module: truncated: segment"},
      {"module_crashing_in_NewPlugIn", "describe --module '" CCDHOST_CRASHING_MODULE "'", 0,
       "`ccdhost check --module " CCDHOST_CRASHING_MODULE "` runs each check in a child process"},
      {"missing_module", "describe --module " + Scratch("no_such_module.so"), 2,
       "cannot open module '" + Scratch("no_such_module.so") + "': No such file or directory"},
      {"directory_as_module", "expose --module " + ::testing::TempDir(), 2, "not a regular file (a folder)"},
      // Opened, a FIFO would wait for a writer for good: each command refuses it first.
      {"fifo_as_module_describe", "describe --module " + fifo, 2, "'" + fifo + "': not a regular file (a FIFO)"},
      {"fifo_as_module_expose", "expose --module " + fifo + out, 2, "not a regular file (a FIFO)"},
      {"fifo_as_module_check", "check --module " + fifo, 2, "not a regular file (a FIFO)"},
      {"device_as_module", "describe --module /dev/null", 2, "not a regular file (a character device)"},
      {"file_that_is_not_a_module", "describe --module " + notModule, 2,
       "'" + notModule + "' is not a loadable module"},
      {"module_without_entry_points", "guide --module '" CCDHOST_NO_ENTRY_MODULE "'", 2,
       "does not export NewPlugIn and DeletePlugIn"},
      {"no_command", "", 0, "subcommand"},
      {"unknown_command", "frobnicate", 0, "subcommand"},
  };
}

// Each case runs ccdhost as a process of its own, so even the module that crashes cannot take the
// test down. The files are checked once, after all the cases have had their chance to write them.
TEST(Cli, BadArgumentsAndModulesAreRefusedWithAMessage) {
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    const HostRun run = RunHost(c.args);
    if (c.status != 0) {
      EXPECT_EQ(run.status, c.status) << run.output;
    } else {
      // Greater than zero, not merely different from it, so a negative status fails the case as
      // well.
      EXPECT_GT(run.status, 0) << run.output;
    }
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  // Many cases name this one output, so finding it means that at least one of them wrote a frame
  // despite being refused.
  EXPECT_FALSE(fs::exists(Scratch("ccdhost_never_written.fits")));
  // Given as both the CSV and the plot of one guide run, which must be refused before either is
  // created.
  EXPECT_FALSE(fs::exists(Scratch("g.out")));
  std::ifstream kept(Scratch("ccdhost_existing.fits"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// A run whose module fails partway still leaves the frames it took, and exits
// with the module's failure.
TEST(Cli, GuideRunThatStopsKeepsTheFramesItTook) {
  const std::string csv = Scratch("ccdhost_stopped.csv");
  const std::string plot = Scratch("ccdhost_stopped.png");
  // The failing module lets 16 frames be read, calibration included, so 40 guide frames can never
  // be reached. --overwrite is needed because the CSV and plot of an earlier test run may still be
  // in the temp directory.
  const HostRun run = RunHost("guide --module '" CCDHOST_FAILING_READ_MODULE "' --frames 40 --duration 0 --csv " +
                              csv + " --plot " + plot + " --overwrite");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("ReadImage failed: ErrNotOpen"), std::string::npos) << run.output;
  std::ifstream in(csv);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This has to stop the test: with no lines at all, the unsigned `lines.size() - 1` below would
  // wrap to a huge number.
  ASSERT_GE(lines.size(), 2u) << run.output;  // the header and at least one guide frame
  // A full run would give 41 lines, one header and 40 frames, so fewer lines prove that the run
  // was cut short.
  EXPECT_LT(lines.size(), 41u);
  // The count in the message must agree with the rows in the CSV: 9 lines, for instance, must be
  // reported as 8 guide frames.
  EXPECT_NE(run.output.find("the run stopped after " + std::to_string(lines.size() - 1) + " guide frames"),
            std::string::npos)
      << run.output;
  // file_size throws when the file is missing, so an absent plot fails the test just as an empty
  // one does.
  EXPECT_GT(fs::file_size(plot), 0u);
}

// A copy of the real module with bytes patched or cut, read by the loader
// in-process: dlopen on any of these could fault, so the check must come first.
TEST(Loader, RefusesFilesThatAreNotWholeSharedObjectsOfThisMachine) {
  std::ifstream in(CCDSIM_MODULE, std::ios::binary);
  const std::string module(std::istreambuf_iterator<char>(in), {});
  // Guarantees that the header-only cut really shortens the file and that the patched offsets, the
  // highest being 19, exist.
  ASSERT_GT(module.size(), 64u);
  struct Case {
    const char* name;
    size_t keep;                         // bytes kept from the start
    // Applied after the cut, so each offset must be below `keep`. Two-byte header fields are
    // patched low byte first: {18, 0x28}, {19, 0} makes the machine number 0x28 = 40, the number
    // expected in the message.
    std::vector<std::pair<size_t, char>> patches;  // (offset, byte)
    std::string reason;                  // empty: loads
  };
  // ELF header offsets: class at 4, byte order at 5, type at 16, machine at 18.
  const Case cases[] = {
      {"whole", module.size(), {}, ""},
      {"first_5000_bytes", 5000, {}, "truncated: segment"},
      {"header_only", 64, {}, "program header"},
      {"empty", 0, {}, "not an ELF file"},
      {"other_class", module.size(), {{4, sizeof(void*) == 8 ? 1 : 2}}, "-bit code"},
      {"other_byte_order", module.size(), {{5, 2}}, "other byte order"},
      {"executable", module.size(), {{16, 2}, {17, 0}}, "not a shared object (type 2)"},
      {"other_machine", module.size(), {{18, 0x28}, {19, 0}}, "for another machine (ELF machine 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy of the whole module, so patches do not add up from one
    // case to the next.
    std::string bytes = module.substr(0, c.keep);
    for (const auto& [offset, value] : c.patches) bytes[offset] = value;
    const std::string path = Scratch((std::string("ccdhost_loader_") + c.name + ".so").c_str());
    std::ofstream(path, std::ios::binary) << bytes;
    // The constructor reports a refusal through ok() and error(), so a bad file needs no try block
    // here.
    ccdhost::LoadedModule loaded(path);
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error();
    } else {
      EXPECT_FALSE(loaded.ok());
      // The common opening with the path and the particular reason are looked for separately,
      // which leaves the wording between them free.
      EXPECT_NE(loaded.error().find("'" + path + "' is not a loadable module: "), std::string::npos) << loaded.error();
      EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    }
  }
}

TEST(Cli, EveryCommandHasHelp) {
  // A command appears once for each text its help must show, so expose runs three times.
  const struct {
    const char* args;
    const char* shows;
  } cases[] = {{"--help", "describe"},
               {"describe --help", "--json"},
               {"expose --help", "--duration SECONDS:in [0, 42949.67]"},
               {"expose --help", "in unbinned sensor pixels"},
               {"expose --help", "--overwrite"},
               {"guide --help", "--overwrite"},
               {"guide --help", "--aggressiveness"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun run = RunHost(c.args);
    // Asking for help counts as success, unlike giving no command, which the error cases expect to
    // fail.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Usage: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
  }
}

// The module's own description, read in-process through the same loader.
ccdhost::DescriptionInfo ModuleDescription() {
  // Locals are destroyed in reverse order, so the camera goes before the module that holds its
  // code. The result is returned by value for use after both are gone.
  ccdhost::LoadedModule module(CCDSIM_MODULE);
  EXPECT_TRUE(module.ok()) << module.error();
  auto camera = module.NewCamera();
  // A null camera gives an empty record instead of being dereferenced, and the caller's
  // comparisons then show the failure.
  return camera ? ccdhost::ReadDescription(*camera) : ccdhost::DescriptionInfo{};
}

TEST(Cli, DescribeJsonIsTheModulesRecordInItsOrder) {
  const ccdhost::DescriptionInfo expected = ModuleDescription();
  const HostRun run = RunHost("describe --json --module '" CCDSIM_MODULE "'");
  ASSERT_EQ(run.status, 0) << run.output;
  // The whole output is parsed, so any stray text around the JSON would make this throw and fail
  // the test.
  const nlohmann::json json = nlohmann::json::parse(run.output);
  EXPECT_EQ(json.at("cameraName"), expected.cameraName);
  EXPECT_EQ(json.at("modelName"), expected.modelName);
  EXPECT_EQ(json.at("aboutText"), expected.aboutText);
  // An ASSERT inside the lambda returns from the lambda only, so a mismatch in the connect options
  // does not keep the run options from being compared.
  const auto compare = [](const nlohmann::json& list, const std::vector<ccdhost::OptionInfo>& options) {
    // Equal sizes must be established before the loop, since it indexes the JSON list by the
    // positions of the expected options.
    ASSERT_EQ(list.size(), options.size());
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(list[i].at("name"), options[i].name);
      ASSERT_EQ(list[i].at("choices").size(), options[i].choices.size());
      for (size_t k = 0; k < options[i].choices.size(); ++k) {
        EXPECT_EQ(list[i]["choices"][k].at("label"), options[i].choices[k].label);
        EXPECT_EQ(list[i]["choices"][k].at("value"), options[i].choices[k].value);
      }
    }
  };
  compare(json.at("connectOptions"), expected.connectOptions);
  compare(json.at("runOptions"), expected.runOptions);
}

TEST(Cli, DescribeTextFindsTheModuleBesideTheExecutable) {
  const ccdhost::DescriptionInfo expected = ModuleDescription();
  const HostRun run = RunHost("describe");  // no --module: the one beside ccdhost
  ASSERT_EQ(run.status, 0) << run.output;
  // canonical() gives an absolute path with symbolic links resolved, which is the form the host is
  // expected to print.
  EXPECT_NE(run.output.find("Module:  " + fs::canonical(CCDSIM_MODULE).string()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Camera:  " + expected.cameraName), std::string::npos);
  // Every option and choice appears, in the module's order.
  size_t at = 0;
  // `at` carries over from one table to the next, so the run options must also come after the
  // connect options.
  for (const auto* table : {&expected.connectOptions, &expected.runOptions}) {
    for (const ccdhost::OptionInfo& option : *table) {
      // Each search starts at the previous match, so a name printed too early is not found again
      // and gives npos.
      at = run.output.find(option.name, at);
      ASSERT_NE(at, std::string::npos) << option.name << "\n" << run.output;
      for (const ccdhost::ChoiceInfo& choice : option.choices) {
        // The added space keeps a label from matching the start of a longer word, as "On" would in
        // "Only".
        at = run.output.find(choice.label + " ", at);
        ASSERT_NE(at, std::string::npos) << choice.label << "\n" << run.output;
      }
    }
  }
}

}  // namespace
}  // namespace ccdhost_test
