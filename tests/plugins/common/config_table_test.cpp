/*
 * Checks filling an options struct from a table that pairs alias lists with pointers to members.
 * readConfigOptions reads the value for each row from the JSON and stores it in the member the row
 * points at. The member's type decides the rule: a plain string is required and throws when
 * missing, an optional stays empty.
 */
#include "plugins/common/config_table.h"

#include "support/test_env.h"

namespace vellari {
namespace {

// Holds an inherited field, so that the table is shown to take a pointer to a base member too.
struct BaseOptions {
  std::optional<std::string> folder;
};

struct SampleOptions : BaseOptions {
  std::string first;
  std::string second;
  std::optional<std::string> label;
  std::optional<bool> flag;
};

const ConfigTable<SampleOptions>& sampleKeys() {
  static const ConfigTable<SampleOptions> table = {
      {{"folder", "root"}, &SampleOptions::folder},
      {{"first", "one"}, &SampleOptions::first},
      {{"second"}, &SampleOptions::second},
      {{"label"}, &SampleOptions::label},
      {{"flag", "switch"}, &SampleOptions::flag},
  };
  return table;
}

// Turns the outcome into text, so that failure and success are compared in the same way.
std::string missingOf(const Json& config) {
  try {
    readConfigOptions(config, sampleKeys(), "Missing config: {keys}");
  } catch (const ConfigStateError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(ConfigTableTest, EveryRowFillsItsFieldUnderTheReadersRules) {
  // The value of "first" is blank, so its alias "one" supplies it, and the number 1 becomes "1".
  const Json config = {{"root", " /r/ "}, {"first", " "}, {"one", 1}, {"second", "s"},
                       {"label", ""},     {"switch", "TRUE"}};
  const SampleOptions o = readConfigOptions(config, sampleKeys(), "Missing config: {keys}");
  EXPECT_EQ(o.folder, "/r/");
  EXPECT_EQ(o.first, "1");
  EXPECT_EQ(o.second, "s");
  EXPECT_EQ(o.label, std::nullopt);
  EXPECT_EQ(o.flag, true);

  struct Case {
    Json value;
    std::optional<bool> flag;
  } cases[] = {{"true", true}, {"yes", false}, {false, false}, {"  ", std::nullopt}, {nullptr, std::nullopt}};
  // A blank or null flag stays unset, while a present value other than true is false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json withFlag = {{"first", "f"}, {"second", "s"}, {"flag", c.value}};
    EXPECT_EQ(readConfigOptions(withFlag, sampleKeys(), "{keys}").flag, c.flag);
  }
}

TEST(ConfigTableTest, TheFirstMissingRequiredRowInTableOrderIsNamed) {
  EXPECT_EQ(missingOf(Json::object()), "Missing config: first/one");
  EXPECT_EQ(missingOf(Json{{"second", "s"}}), "Missing config: first/one");
  EXPECT_EQ(missingOf(Json{{"one", "f"}}), "Missing config: second");
  EXPECT_EQ(missingOf(Json{{"one", "f"}, {"second", "s"}}), "(no failure)");
  // Not a map: every key is missing.
  EXPECT_EQ(missingOf(Json::array({"first"})), "Missing config: first/one");
}

}  // namespace
}  // namespace vellari
