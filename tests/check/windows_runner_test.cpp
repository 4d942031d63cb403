// The checker's runner on Windows, in-process as the Linux suite drives it: a
// program that runs checks must answer its own child mode first, and its own
// process never loads the module.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/check/checker.h"
#include "host/check/child_process.h"

namespace {

// Far past what a native run needs: every child is a Wine process.
constexpr double kWineScale = 10.0;

std::string FileName(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

TEST(WindowsRunner, ChecksInChildrenAndNeverLoadsTheModuleItself) {
  ccdcheck::CheckOptions options;
  options.modulePath = TEST_CAMERA_DLL;
  options.timeScale = kWineScale;
  options.jobs = 4;
  options.only = {"loading", "connection"};
  const std::vector<ccdcheck::CheckOutcome> outcomes = ccdcheck::RunChecks(options);
  ASSERT_GE(outcomes.size(), 2u);
  for (const ccdcheck::CheckOutcome& o : outcomes) {
    EXPECT_TRUE(o.verdict == ccdcheck::Verdict::kPass || o.info.id == "loading.cycles")
        << o.info.id << ": " << o.reason;
  }
  EXPECT_EQ(::GetModuleHandleA(FileName(TEST_CAMERA_DLL).c_str()), nullptr) << "the module is loaded in the checker";
}

TEST(WindowsRunner, NamesTheCrashAndTheCallThatStartedLast) {
  ccdcheck::CheckOptions options;
  options.modulePath = CRASHING_DLL;
  options.timeScale = kWineScale;
  options.only = {"loading.two_objects"};
  const std::vector<ccdcheck::CheckOutcome> outcomes = ccdcheck::RunChecks(options);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].verdict, ccdcheck::Verdict::kFail);
  EXPECT_EQ(outcomes[0].reason, "crashed (illegal instruction, 0xC000001D) in NewPlugIn") << outcomes[0].reason;
}

}  // namespace

int main(int argc, char** argv) {
  // This program is also each check's child process.
  ccdcheck::RunChildIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
