// Files a user keeps: the checks on output paths, the atomic writer under
// injected faults, a kill and a full disk, and the expose command refusing a
// bad path before it connects, on the fake clock.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/commands/expose_command.h"
#include "host/output/atomic_writer.h"
#include "host/output/fits_output.h"
#include "host/output/guide_csv.h"
#include "host/output/output_paths.h"
#include "host/session/host_error.h"
#include "loader/description_info.h"
#include "plugin/simulator_plugin.h"
#include "tests/host/fake_host_clock.h"
#include "tests/support/fake_clock.h"

namespace ccdhost_test {
namespace {

namespace fs = std::filesystem;
using ccdhost::OutputFile;

// A file that cannot be opened gives an empty string instead of an error, so comparing the result
// with non-empty content also proves that the file exists. Binary mode keeps every byte as it is
// on disk.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test looks at it. Existing content is truncated.
void WriteAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The directory iterator has no fixed order, so the names are sorted to make lists comparable.
// Hidden names are listed too, which is how a leftover temporary shows up in the tests below.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that differ from any old content, longer than one write chunk.
std::string NewBytes() {
  std::string bytes(200 * 1024, '\0');
  // The content is the same on every call, so a test can write one result of NewBytes() and
  // compare the file with another. At 204,800 bytes it also gives the fault hooks a point where
  // some bytes are written and some are not.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// A fresh folder per test.
class OutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together keep two tests from sharing a folder. The suite name is the
    // alias used in TEST_F, such as OutputChecks or AtomicWriter, not OutputFolder.
    dir_ = fs::path(::testing::TempDir()) / (std::string("ccdhost_out_") + info->test_suite_name() + "_" + info->name());
    // A run that was killed never reached TearDown, so its folder may still be there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The hook outlives the test that set it. Clearing it here keeps a test that ended early from
    // making the writes of the next one fail.
    ccdhost::SetWriteFaultHook(nullptr);
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }
  // The last field, the target, is already filled in with the path itself, so the result can go
  // straight to the writer. Entries built with an empty target have to pass through
  // CheckOutputFiles first, which resolves it.
  OutputFile File(const std::string& name, bool overwrite) const {
    return {At(name), "FITS file", "--out", overwrite, At(name)};
  }

  fs::path dir_;
};

using OutputChecks = OutputFolder;

// Each case only runs the check and writes nothing, so all cases share one folder and their order
// does not matter.
TEST_F(OutputChecks, RefuseWhatWouldLoseOrMisplaceAFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> files;  // (name in the folder, flag)
    bool overwrite;
    std::string refusal;  // empty: accepted
  };
  WriteAll(dir_ / "old.fits", "old");
  fs::create_directories(dir_ / "folder");
  WriteAll(dir_ / "plain", "x");
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // old.fits beside it. The target of the next link is never created.
  fs::create_symlink("old.fits", dir_ / "link.fits");
  fs::create_symlink("nowhere.fits", dir_ / "dangling.fits");
  const Case cases[] = {
      {"new_file", {{"new.fits", "--out"}}, false, ""},
      {"existing_file", {{"old.fits", "--out"}}, false, "--out: '" + At("old.fits") + "' exists; pass --overwrite"},
      {"existing_file_with_overwrite", {{"old.fits", "--out"}}, true, ""},
      {"folder", {{"folder", "--out"}}, true, "is a folder, not a file"},
      {"missing_folder", {{"missing/x.fits", "--png"}}, false, "--png: folder '" + At("missing") + "'"},
      {"file_as_folder", {{"plain/x.fits", "--out"}}, false, "Not a directory"},
      {"same_file_twice", {{"x.fits", "--out"}, {"./x.fits", "--png"}}, false, "are the same file"},
      {"same_file_through_a_link", {{"old.fits", "--out"}, {"link.fits", "--png"}}, true, "are the same file"},
      {"link_without_overwrite", {{"link.fits", "--out"}}, false, "exists; pass --overwrite"},
      {"dangling_link", {{"dangling.fits", "--out"}}, true, "symbolic link that cannot be followed"},
      {"pattern_naming_a_folder", {{"sub/", "--out"}}, false, "names a folder; give a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OutputFile> files;
    // The list is rebuilt for each case because the check modifies its entries: it stores the
    // resolved target in them.
    for (const auto& [name, flag] : c.files) files.push_back({At(name), "FITS file", flag, c.overwrite, {}});
    try {
      ccdhost::CheckOutputFiles(files);
      EXPECT_TRUE(c.refusal.empty()) << "accepted";
    } catch (const ccdhost::HostError& e) {
      EXPECT_EQ(e.exitStatus(), ccdhost::kExitOutput);
      EXPECT_FALSE(c.refusal.empty()) << e.what();
      // An empty refusal is found at position 0 of any message, so for a case that should be
      // accepted this line passes and the one before it reports the unexpected error.
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadAll(dir_ / "old.fits"), "old");
}

TEST_F(OutputChecks, ALinkIsFollowedAndADeviceIsNeverReplaced) {
  WriteAll(dir_ / "old.fits", "old");
  fs::create_symlink("old.fits", dir_ / "link.fits");
  std::vector<OutputFile> files = {{At("link.fits"), "FITS file", "--out", true, {}}};
  ccdhost::CheckOutputFiles(files);
  // The check has followed the link and stored the real file. The writer then replaces that file,
  // so the link itself survives; renaming onto the link's own path would have turned it into a
  // regular file.
  EXPECT_EQ(files[0].target, fs::canonical(dir_ / "old.fits").string());
  ccdhost::WriteFileAtomically(files[0], "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.fits"));
  EXPECT_EQ(ReadAll(dir_ / "old.fits"), "new");

  // Overwriting is allowed here, so the refusal must come from the kind of file and not from its
  // existence. Only the check is called, so the real device is not touched.
  std::vector<OutputFile> device = {{"/dev/null", "FITS file", "--out", true, {}}};
  try {
    ccdhost::CheckOutputFiles(device);
    ADD_FAILURE() << "/dev/null accepted";
  } catch (const ccdhost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
}

TEST(OutputNames, NumberingReplacesEveryTokenAndRefusesFolderPatterns) {
  // Both tokens become 3, which gives x33; replacing just the first would leave a literal {n} in
  // the name.
  EXPECT_EQ(ccdhost::NumberedPath("x{n}{n}.fits", 3, 5), "x33.fits");
  for (const char* pattern : {"od/", ".", "od/..", ""}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(ccdhost::CheckPattern(pattern, "--out"), ccdhost::HostError);
  }
  EXPECT_NO_THROW(ccdhost::CheckPattern("od/x", "--out"));
}

// Fault injection: which step fails, after how many bytes, with which errno.
struct Fault {
  ccdhost::WriteStep step;
  // Compared with >=, so 0 fails the first call for the step, while 1 lets the first chunk through
  // and fails the next call. The second case needs content longer than one chunk, as NewBytes()
  // gives.
  size_t after;  // kWrite: bytes already written
  int error;
};
// InjectFault reads the fault from here, so it has to be assigned before the write starts.
Fault injected;

int InjectFault(ccdhost::WriteStep step, size_t written) {
  // Zero lets the step go ahead; any other value is the errno the step is to fail with.
  return step == injected.step && written >= injected.after ? injected.error : 0;
}

int KillMidWrite(ccdhost::WriteStep step, size_t written) {
  // Waiting for written > 0 makes sure that the temporary already holds some bytes, so the kill
  // lands in the middle of the content and not before it.
  if (step == ccdhost::WriteStep::kWrite && written > 0) std::raise(SIGKILL);
  return 0;
}

using AtomicWriter = OutputFolder;

TEST_F(AtomicWriter, AFailedStepLeavesTheOldFileAndNoTemporary) {
  using ccdhost::WriteStep;
  // These are the steps up to and including the rename, where a failure must leave the old file in
  // place. A failed folder sync comes after the rename and has the opposite outcome, so it has its
  // own test below. The two write faults differ in that the second leaves a partly written
  // temporary to remove.
  const Fault faults[] = {{WriteStep::kCreate, 0, EACCES}, {WriteStep::kWrite, 0, ENOSPC},
                          {WriteStep::kWrite, 1, EIO},     {WriteStep::kSync, 0, EIO},
                          {WriteStep::kClose, 0, EDQUOT},  {WriteStep::kRename, 0, EXDEV}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE("step " + std::to_string(static_cast<int>(fault.step)) + ", " + std::strerror(fault.error));
    // Written again in each round, so every fault starts from the old content whatever the round
    // before did.
    WriteAll(dir_ / "keep.fits", "old");
    injected = fault;
    ccdhost::SetWriteFaultHook(InjectFault);
    try {
      ccdhost::WriteFileAtomically(File("keep.fits", true), NewBytes());
      ADD_FAILURE() << "no error";
    } catch (const ccdhost::HostError& e) {
      // The message has to name the quoted path as well as the system's reason, which the next
      // line looks for.
      EXPECT_NE(std::string(e.what()).find("'" + At("keep.fits") + "'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::strerror(fault.error)), std::string::npos) << e.what();
    }
    ccdhost::SetWriteFaultHook(nullptr);
    EXPECT_EQ(ReadAll(dir_ / "keep.fits"), "old");
    // An exact list also rules out a hidden temporary, which a check for the target alone would
    // miss.
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"keep.fits"});
  }
}

TEST_F(AtomicWriter, ReplacesOnlyWhenAskedEvenIfTheFileAppearsLate) {
  // The file appeared after the checks: without --overwrite the rename refuses it.
  WriteAll(dir_ / "late.fits", "old");
  try {
    // File() fills in the target and CheckOutputFiles is not called, so the writer meets the
    // existing file with no earlier refusal, just as if it had appeared after the checks.
    ccdhost::WriteFileAtomically(File("late.fits", false), NewBytes());
    ADD_FAILURE() << "replaced without --overwrite";
  } catch (const ccdhost::HostError& e) {
    EXPECT_EQ(e.exitStatus(), ccdhost::kExitOutput);
    EXPECT_NE(std::string(e.what()).find("pass --overwrite"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadAll(dir_ / "late.fits"), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"late.fits"});

  // This is mode 0640. A new file under the common umask 022 would get 0644, so finding 0640
  // afterwards means that the mode was carried over.
  fs::permissions(dir_ / "late.fits", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ccdhost::WriteFileAtomically(File("late.fits", true), NewBytes());
  EXPECT_EQ(ReadAll(dir_ / "late.fits"), NewBytes());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"late.fits"});
  // The replacement keeps the permissions of the file it replaced.
  EXPECT_EQ(fs::status(dir_ / "late.fits").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AtomicWriter, AKilledWriteLeavesTheOldFileWhole) {
  WriteAll(dir_ / "keep.fits", "old");
  // The block runs in a child process, so both the hook and the kill stay there. The parent's hook
  // is still unset, which is why its own write further down succeeds. The empty pattern accepts
  // any error output.
  EXPECT_EXIT(
      {
        ccdhost::SetWriteFaultHook(KillMidWrite);
        ccdhost::WriteFileAtomically(File("keep.fits", true), NewBytes());
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(ReadAll(dir_ / "keep.fits"), "old");
  // What the killed process left is a hidden partial temporary, never the target.
  const std::vector<std::string> left = Entries(dir_);
  // One entry is the old file and the other the temporary. A dot sorts before letters, so the
  // temporary is left[0].
  ASSERT_EQ(left.size(), 2u);
  // Searching backwards from position 0 can only match at position 0, so this is a test for a
  // prefix; the part after it may vary.
  EXPECT_EQ(left[0].rfind(".keep.fits.tmp-", 0), 0u) << left[0];
  EXPECT_LT(fs::file_size(dir_ / left[0]), NewBytes().size());
  // The next run is not disturbed by it.
  ccdhost::WriteFileAtomically(File("keep.fits", true), NewBytes());
  EXPECT_EQ(ReadAll(dir_ / "keep.fits"), NewBytes());
}

// After the rename the new file is in place and the old one gone: a folder
// that cannot be synced is reported as such, with its own status, and the
// next run is not refused by a file that was called unwritten.
TEST_F(AtomicWriter, AFolderSyncFailureSaysTheFileIsInPlaceButNotDurable) {
  WriteAll(dir_ / "keep.fits", "old");
  // This step comes after the rename, so unlike the faults above the expected content is the new
  // one, although the writer still throws.
  injected = {ccdhost::WriteStep::kSyncFolder, 0, EIO};
  ccdhost::SetWriteFaultHook(InjectFault);
  try {
    ccdhost::WriteFileAtomically(File("keep.fits", true), NewBytes());
    ADD_FAILURE() << "no error";
  } catch (const ccdhost::HostError& e) {
    // The separate status lets a caller tell a file that is in place from one that was not
    // written.
    EXPECT_EQ(e.exitStatus(), ccdhost::kExitNotDurable);
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("wrote FITS file '" + At("keep.fits") + "', but could not make it durable", 0), 0u)
        << message;
    EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
  }
  ccdhost::SetWriteFaultHook(nullptr);
  EXPECT_EQ(ReadAll(dir_ / "keep.fits"), NewBytes());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"keep.fits"});
}

// The hidden temporary name is longer than the name: every name the folder
// allows can still be written, up to the longest.
TEST_F(AtomicWriter, TheLongestLegalNameIsWritten) {
  // The limit belongs to the file system, so it is asked for the test folder. A result of -1 means
  // no limit or an error, and the assertion below stops the test before that is converted to a
  // huge size.
  const long nameMax = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 20);
  for (const size_t length : {size_t{230}, size_t{243}, static_cast<size_t>(nameMax)}) {
    SCOPED_TRACE(length);
    // The extension takes 5 bytes, so the name is exactly `length` bytes long: for a limit of 255
    // it is 250 letters and ".fits".
    const std::string name = std::string(length - 5, 'n') + ".fits";
    std::vector<OutputFile> files{File(name, false)};
    ccdhost::CheckOutputFiles(files);
    ccdhost::WriteFileAtomically(files[0], NewBytes());
    EXPECT_EQ(ReadAll(dir_ / name), NewBytes());
    fs::remove(dir_ / name);
  }
  // Each target was removed in the loop, so anything still here would be a temporary left behind
  // by the writer.
  EXPECT_TRUE(Entries(dir_).empty());
  // One byte more is refused before anything is written.
  std::vector<OutputFile> tooLong{File(std::string(static_cast<size_t>(nameMax) + 1, 'n'), false)};
  EXPECT_THROW(ccdhost::CheckOutputFiles(tooLong), ccdhost::HostError);
}

TEST(OutputNames, ControlCharactersAreEscapedWhenShown) {
  EXPECT_EQ(ccdhost::Printable("plain name.fits"), "plain name.fits");
  // The backslash is doubled as well, so a name that really contains a backslash and an n cannot
  // be mistaken for one with a newline. Escape and delete have no short form and are shown in hex.
  EXPECT_EQ(ccdhost::Printable("a\rb\x1b[2Jc\nd\te\x7f\\f"), "a\\rb\\x1b[2Jc\\nd\\te\\x7f\\\\f");
  EXPECT_EQ(ccdhost::Printable("\xc3\xa9t\xc3\xa9.fits"), "\xc3\xa9t\xc3\xa9.fits");  // UTF-8 stays as it is
}

// The expose command on an unopened simulator, with its printed lines kept.
struct ExposeRun {
  ccdsim::CSimulatorPlugIn camera;
  std::string log;
  int64_t startMs = 0;
  int exitStatus = 0;  // of the HostError, 0 when none
  std::string error;

  // ASSERT_NE returns from the function it is in, so this has to be void. Results are left in the
  // fields, and errors other than HostError pass through and fail the test.
  void Run(const ccdhost::ExposeSettings& settings) {
    ccdsim::fake_clock::Set(startMs);
    FakeHostClock clock;
    // An unnamed file that disappears when closed, so the log never shows up in the listing of a
    // test folder.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    try {
      ccdhost::RunExposeSession(camera, ccdhost::ReadDescription(camera), settings, clock, out);
    } catch (const ccdhost::HostError& e) {
      exitStatus = e.exitStatus();
      error = e.what();
    }
    // A stream has to be repositioned between writing and reading, and the log is wanted from its
    // start.
    std::rewind(out);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) log.append(buffer, n);
    std::fclose(out);
  }
  // Counts the reports in the printed log. The text of an error is kept apart in `error`, so a
  // message that itself starts with "wrote" is not counted.
  size_t Wrote() const {
    size_t count = 0;
    for (size_t at = log.find("wrote "); at != std::string::npos; at = log.find("wrote ", at + 1)) ++count;
    return count;
  }
};

using ExposeOutputs = OutputFolder;

TEST_F(ExposeOutputs, ABadPathIsRefusedBeforeConnectingOnTheFakeClock) {
  WriteAll(dir_ / "old.fits", "old");
  fs::create_directories(dir_ / "folder");
  struct Case {
    const char* name;
    std::string out, png;
    int32_t count;
    std::string refusal;
  };
  const Case cases[] = {
      {"missing_folder", At("missing/x.fits"), "", 1, "No such file or directory"},
      {"existing_file", At("old.fits"), "", 1, "exists; pass --overwrite"},
      {"existing_later_frame", At("old{n}.fits"), "", 3, "exists; pass --overwrite"},
      {"folder", At("folder"), "", 1, "is a folder"},
      {"same_path_twice", At("same.fits"), At("same.fits"), 1, "are the same file"},
      {"numbered_png_hits_a_frame", At("x-{n}.fits"), At("x.fits"), 2, "are the same file"},
      {"folder_pattern", At("od/"), "", 2, "names a folder"},
  };
  // With the pattern old{n}.fits and three frames, the first name is free and the second is taken.
  // The refusal therefore shows that the names of later frames are checked before the first
  // exposure.
  WriteAll(dir_ / "old2.fits", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ccdhost::ExposeSettings settings;
    settings.out = c.out;
    settings.png = c.png;
    settings.count = c.count;
    ExposeRun run;
    // Run() sets the fake clock to this value, so any waiting by the command would move it away
    // from 7000.
    run.startMs = 7000;
    run.Run(settings);
    EXPECT_EQ(run.exitStatus, ccdhost::kExitOutput) << run.error;
    EXPECT_NE(run.error.find(c.refusal), std::string::npos) << run.error;
    // No time passed and the camera was never opened: nothing was exposed.
    EXPECT_EQ(ccdsim::fake_clock::Now(), 7000);
    EXPECT_EQ(run.camera.GetImageBuffer(), nullptr);
    EXPECT_EQ(run.log, "");
  }
  // Neither an output, a temporary nor the folders "missing" and "od" may have been created along
  // the way.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"folder", "old.fits", "old2.fits"}));
}

TEST_F(ExposeOutputs, GoodPathsAreWrittenAfterTheExposureAndReported) {
  ccdhost::ExposeSettings settings;
  settings.seconds = 0.5;
  settings.subframe = "0,0,64,32";
  settings.count = 2;
  settings.out = At("f{n}.fits");
  settings.png = At("f{n}.png");
  ExposeRun run;
  run.Run(settings);
  EXPECT_EQ(run.exitStatus, 0) << run.error;
  // The run starts at 0, so the clock shows the elapsed time: at least 2 * 2500 = 5000 ms.
  EXPECT_GE(ccdsim::fake_clock::Now(), 2 * (500 + 2000));  // two exposures and readouts
  EXPECT_EQ(run.Wrote(), 4u) << run.log;
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"f1.fits", "f1.png", "f2.fits", "f2.png"}));
}

TEST_F(ExposeOutputs, ANameWithControlCharactersIsEchoedEscaped) {
  ccdhost::ExposeSettings settings;
  settings.seconds = 0;
  settings.subframe = "0,0,8,8";
  settings.out = At("evil\r\x1b[2J\nframe.fits");
  ExposeRun run;
  run.Run(settings);
  EXPECT_EQ(run.exitStatus, 0) << run.error;
  EXPECT_NE(run.log.find("wrote FITS " + At("evil\\r\\x1b[2J\\nframe.fits") + "\n"), std::string::npos) << run.log;
  // A raw newline cannot be tested this way, since each printed line ends in one; the escaped name
  // expected above covers it.
  EXPECT_EQ(run.log.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.log.find('\r'), std::string::npos);
  // Escaping is for display only: the file on disk keeps the raw characters.
  EXPECT_TRUE(fs::exists(settings.out));
}

// A small tmpfs, only when the test may mount one (CI runs as root).
class FullDisk : public OutputFolder {
 protected:
  void SetUp() override {
    OutputFolder::SetUp();
    // Skipping returns from SetUp and the test body does not run, but TearDown still does. That is
    // why mounted_ is set only after a successful mount.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    if (::mount("ccdhost-test", disk_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // The unmount has to come first, because the base class removes the whole folder and a mount
    // point in use cannot be removed.
    if (mounted_) ::umount(disk_.c_str());
    OutputFolder::TearDown();
  }
  // Fills the disk until about `bytes` are left.
  void LeaveFree(size_t bytes) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &info), 0);
    const size_t free = static_cast<size_t>(info.f_bavail) * info.f_frsize;
    // Also keeps the unsigned subtraction below from wrapping round to a huge filler.
    ASSERT_GT(free, bytes);
    WriteAll(disk_ / "filler", std::string(free - bytes, 'f'));
  }
  std::string OnDisk(const std::string& name) const { return (disk_ / name).string(); }

  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(FullDisk, NoFrameIsReportedWrittenThatIsNotWholeAndNoOldFileIsLost) {
  // Written before the disk is filled, so the space it takes is already accounted for in what
  // LeaveFree measures.
  WriteAll(disk_ / "keep.fits", "old");
  // A 100 x 100 frame takes 23,040 bytes; 20 KB are left.
  LeaveFree(20 * 1024);
  struct Case {
    const char* name;
    std::string out;
    bool overwrite;
  };
  const Case cases[] = {{"new_file", OnDisk("t.fits"), false}, {"replacing_a_file", OnDisk("keep.fits"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ccdhost::ExposeSettings settings;
    settings.seconds = 0;
    settings.subframe = "0,0,100,100";
    settings.out = c.out;
    settings.overwrite = c.overwrite;
    ExposeRun run;
    run.Run(settings);
    // The path was acceptable and the write itself failed, so the status is not the kExitOutput of
    // a refused path.
    EXPECT_EQ(run.exitStatus, ccdhost::kExitFailure) << run.log;
    EXPECT_NE(run.error.find("No space left on device"), std::string::npos) << run.error;
    EXPECT_EQ(run.Wrote(), 0u) << run.log;
  }
  EXPECT_EQ(ReadAll(disk_ / "keep.fits"), "old");
  EXPECT_EQ(Entries(disk_), (std::vector<std::string>{"filler", "keep.fits"}));
}

TEST_F(FullDisk, ASeriesStopsAtTheFirstFrameThatDoesNotFit) {
  // tmpfs hands out whole pages. With 4 KB pages, 54,272 bytes come down to 13 pages, and a frame
  // of 23,040 bytes takes 6. Two frames use 12 pages, and the one left cannot hold a third.
  LeaveFree(2 * 23040 + 8 * 1024);  // two frames and change
  ccdhost::ExposeSettings settings;
  settings.seconds = 0;
  settings.subframe = "0,0,100,100";
  settings.count = 4;
  settings.out = OnDisk("s{n}.fits");
  ExposeRun run;
  run.Run(settings);
  EXPECT_EQ(run.exitStatus, ccdhost::kExitFailure) << run.log;
  EXPECT_EQ(run.Wrote(), 2u) << run.log;
  EXPECT_NE(run.error.find("'" + OnDisk("s3.fits") + "'"), std::string::npos) << run.error;
  EXPECT_EQ(Entries(disk_), (std::vector<std::string>{"filler", "s1.fits", "s2.fits"}));
  // FITS pads to blocks of 2880 bytes: one for the header and seven for the 20,000 bytes of 16-bit
  // pixels make 8 * 2880 = 23,040.
  for (const char* name : {"s1.fits", "s2.fits"}) EXPECT_EQ(fs::file_size(disk_ / name), 23040u) << name;
}

TEST_F(FullDisk, AGuideLogThatDoesNotFitIsNotWritten) {
  LeaveFree(4 * 1024);
  // With 500 rows, anything above about 8 bytes a row exceeds the 4 KB left.
  std::vector<ccdhost::GuideSample> samples(500);
  for (size_t i = 0; i < samples.size(); ++i) samples[i].frame = static_cast<int32_t>(i + 1);
  EXPECT_THROW(ccdhost::WriteGuideCsv({OnDisk("g.csv"), "CSV file", "--csv", false, OnDisk("g.csv")}, samples),
               ccdhost::HostError);
  EXPECT_EQ(Entries(disk_), std::vector<std::string>{"filler"});
}

TEST_F(FullDisk, AReadOnlyFolderIsRefusedWithItsReason) {
  // This test runs as root, whom permission bits do not stop, so the folder is made unwritable by
  // remounting it read-only. A remount changes the flags of the existing mount and needs no source
  // or type.
  ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  std::vector<OutputFile> files = {{OnDisk("x.fits"), "FITS file", "--out", false, {}}};
  try {
    ccdhost::CheckOutputFiles(files);
    ADD_FAILURE() << "a read-only folder accepted";
  } catch (const ccdhost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("Read-only file system"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ccdhost_test
