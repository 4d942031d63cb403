// The switch properties built from a module's option tables: names an INDI
// client can type, no collisions, and the picked choice's value per slot.
#include "indi/option_properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ccdindi {
namespace {

using ccdhost::OptionInfo;

TEST(PropertyName, UpperCasesAndJoinsWithUnderscores) {
  const std::pair<std::string, std::string> cases[] = {
      {"Guide Errors", "GUIDE_ERRORS"}, {"Noise", "NOISE"},   {"  a--b  ", "A_B"},
      {"x1.5", "X1_5"},                 {"Off", "OFF"},       {"", ""},
      {"***", ""},                      {"é gain", "GAIN"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PropertyName(text), name);
  }
}

class OptionPropertiesTest : public ::testing::Test {
 protected:
  // Switching one choice On, as a client's newSwitchVector does.
  bool Pick(const std::string& property, const std::string& choice) {
    ISState on = ISS_ON;
    char* names[] = {const_cast<char*>(choice.c_str())};
    return properties.Update(property.c_str(), &on, names, 1);
  }

  OptionProperties properties;
};

TEST_F(OptionPropertiesTest, NamesStayUniqueAndTypable) {
  const std::vector<OptionInfo> options = {
      {"Gain", {{"On", 1}, {"on", 2}, {"", 3}}},
      {"gain", {{"Low", 0}, {"High", 9}}},
      {"***", {{"A", 0}}},  // no letter to name it by: its slot
  };
  properties.Build(options, 3, "dev", "Module", &FirstChoice);
  EXPECT_EQ(properties.Names(), (std::vector<std::string>{"OPTION_GAIN", "OPTION_GAIN_2", "OPTION_3"}));
  EXPECT_TRUE(Pick("OPTION_GAIN", "ON_2"));
  EXPECT_EQ(properties.Value(0), 2);
  EXPECT_TRUE(Pick("OPTION_GAIN", "CHOICE_3"));
  EXPECT_EQ(properties.Value(0), 3);
  EXPECT_TRUE(Pick("OPTION_GAIN_2", "HIGH"));
  EXPECT_EQ(properties.Value(1), 9);
}

TEST_F(OptionPropertiesTest, InitialChoiceAndValuesFollowTheSlots) {
  const std::vector<OptionInfo> options = {
      {"Delay", {{"On", 1}, {"Off", 0}}},
      {"Empty", {}},
      {"Mode", {{"A", 5}, {"B", 6}}},
      {"Beyond the record", {{"X", 7}}},
  };
  properties.Build(options, 3, "dev", "Module", &ZeroChoice);
  // No property for an option without choices, none past the record's slots.
  EXPECT_EQ(properties.Names(), (std::vector<std::string>{"OPTION_DELAY", "OPTION_MODE"}));
  EXPECT_EQ(properties.Value(0), 0);  // the choice of value 0, though it is listed second
  EXPECT_EQ(properties.Value(1), 0);
  EXPECT_EQ(properties.Value(2), 5);  // no zero choice: the first
  EXPECT_EQ(properties.Value(3), 0);
  EXPECT_TRUE(Pick("OPTION_MODE", "B"));
  EXPECT_EQ(properties.Value(2), 6);
}

TEST_F(OptionPropertiesTest, UnknownPropertyOrChoiceChangesNothing) {
  properties.Build({{"Noise", {{"Off", 0}, {"Simulate", 1}}}}, 2, "dev", "Module", &FirstChoice);
  EXPECT_FALSE(properties.Owns("OPTION_DELAY"));
  EXPECT_FALSE(Pick("OPTION_DELAY", "ON"));
  EXPECT_FALSE(Pick("OPTION_NOISE", "LOUD"));
  EXPECT_EQ(properties.Value(0), 0);
}

}  // namespace
}  // namespace ccdindi
