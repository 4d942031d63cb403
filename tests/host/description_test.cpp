// Reading the description record without trusting it, picking choices by
// label, and naming result and status codes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "loader/description_info.h"
#include "host/session/host_error.h"
#include "loader/module_loader.h"
#include "host/session/option_labels.h"
#include "plugin/simulator_plugin.h"

namespace ccdhost_test {
namespace {

// Filling every byte with 'A' leaves no terminator in any text, so a reader that relied on one
// would run on into the next field. The counts are then set outside their range on both sides.
TEST(Description, UnterminatedTextsAndOversizedCountsStayWithinTheRecord) {
  auto record = std::make_unique<CameraDescription>();
  std::memset(record.get(), 'A', sizeof(CameraDescription));
  record->connectOptionCount = 99;
  record->runOptionCount = -4;
  for (CameraOption& option : record->connectOptions) option.choiceCount = 1000;
  // Must follow the loop, which gives every option a count of 1000.
  record->connectOptions[1].choiceCount = -1;

  const ccdhost::DescriptionInfo info = ccdhost::ToDescriptionInfo(*record);
  // Without a terminator the text must end at exactly the size of its field.
  EXPECT_EQ(info.cameraName, std::string(kCameraNameSize, 'A'));
  EXPECT_EQ(info.modelName, std::string(kModelNameSize, 'A'));
  EXPECT_EQ(info.aboutText, std::string(kAboutTextSize, 'A'));
  // The count of 99 is cut to the array's capacity, while -4 below counts as none. The checks that
  // follow index this vector, so a wrong size has to stop the test.
  ASSERT_EQ(info.connectOptions.size(), static_cast<size_t>(kMaxConnectOptions));
  EXPECT_TRUE(info.runOptions.empty());
  EXPECT_EQ(info.connectOptions[0].name, std::string(kOptionNameSize, 'A'));
  EXPECT_EQ(info.connectOptions[0].choices.size(), static_cast<size_t>(kMaxOptionChoices));
  EXPECT_EQ(info.connectOptions[0].choices[0].label, std::string(kChoiceLabelSize, 'A'));
  EXPECT_TRUE(info.connectOptions[1].choices.empty());
}

TEST(Description, SimulatorTablesKeepTheModulesOrder) {
  ccdsim::CSimulatorPlugIn camera;
  const ccdhost::DescriptionInfo d = ccdhost::ReadDescription(camera);
  ASSERT_EQ(d.connectOptions.size(), 2u);
  ASSERT_EQ(d.runOptions.size(), 1u);
  EXPECT_EQ(ccdhost::ChoiceList(d.connectOptions[1]), "Off, Sinusoidal, Random, Both");
  EXPECT_EQ(ccdhost::ChoiceList(d.runOptions[0]), "On, Off");
}

// The values deliberately differ from the positions: Sinusoidal is at index 1 but has value 2, so
// returning the index would fail.
TEST(Description, ChoicesArePickedByLabelIgnoringCase) {
  const ccdhost::OptionInfo option{"Guide Errors", {{"Off", 0}, {"Sinusoidal", 2}, {"Random", 1}, {"Both", 3}}};
  const struct {
    const char* label;
    int32_t value;
  } cases[] = {{"Off", 0}, {"sinusoidal", 2}, {"RANDOM", 1}, {"bOtH", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ccdhost::PickChoice(option, c.label), c.value);
  }
  // A prefix, a trailing space, an empty label and a longer word: only case may differ, and
  // nothing is trimmed or completed.
  for (const char* bad : {"Rand", "Random ", "", "Both2"}) {
    SCOPED_TRACE(std::string("'") + bad + "'");
    try {
      ccdhost::PickChoice(option, bad);
      // Reached only if PickChoice returned instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const ccdhost::HostError& e) {
      EXPECT_EQ(e.exitStatus(), ccdhost::kExitUsage);
      EXPECT_EQ(std::string(e.what()), std::string("unknown label '") + bad +
                                           "' for option 'Guide Errors'; choices: Off, Sinusoidal, Random, Both");
    }
  }
}

// Results and statuses are both plain integers, but each function names only its own and prints
// the rest as numbers: 5 is "StatusReading" as a status and "result 5" as a result. -4 has no name
// in either.
TEST(Description, CodesAreReportedByName) {
  const struct {
    int32_t code;
    const char* result;
    const char* status;
  } cases[] = {
      {ResultOk, "ResultOk", "status 0"},
      {ErrOutOfMemory, "ErrOutOfMemory", "status -2"},
      {ErrBadSubframe, "ErrBadSubframe", "status -3"},
      {ErrNotOpen, "ErrNotOpen", "status -5"},
      {-4, "result -4", "status -4"},
      {StatusReading, "result 5", "StatusReading"},
      {StatusExposing, "result 6", "StatusExposing"},
      {StatusIdle, "result 7", "StatusIdle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ccdhost::ResultName(c.code), c.result);
    EXPECT_EQ(ccdhost::StatusName(c.code), c.status);
  }
  try {
    ccdhost::CheckResult("SetRunOptions", ErrNotOpen);
    ADD_FAILURE() << "no error";
  } catch (const ccdhost::HostError& e) {
    EXPECT_STREQ(e.what(), "SetRunOptions failed: ErrNotOpen");
  }
  EXPECT_NO_THROW(ccdhost::CheckResult("GuideMove", ResultOk));
  // A positive return is not a failure, so comparing with ResultOk alone would be too strict.
  EXPECT_NO_THROW(ccdhost::CheckResult("SetCooler", 1));
}

}  // namespace
}  // namespace ccdhost_test
