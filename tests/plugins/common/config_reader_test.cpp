/*
 * Checks how config values are looked up under a list of alias keys. The reader is built from a
 * JSON map and a message template, and tries the aliases in the order given. An optional read
 * gives nullopt when no alias has a usable value; a required read throws ConfigStateError with the
 * aliases put into the template.
 */
#include "plugins/common/config_reader.h"

#include "support/test_env.h"

namespace vellari {
namespace {

using Keys = std::vector<std::string>;

TEST(ConfigReaderTest, FirstNonEmptyTrimmedAliasWins) {
  // Blank, null and empty values count as absent, so the search goes on to the next alias. Numbers
  // and booleans are turned into text.
  const Json config = {{"blank", "  "}, {"none", nullptr}, {"number", 5}, {"real", 1.5},
                       {"yes", true},   {"padded", " v "}, {"empty", ""}};
  ConfigReader reader(config, "Missing config: {keys}");
  struct Case {
    Keys keys;
    std::optional<std::string> value;
  } cases[] = {
      {{"blank", "padded"}, "v"},
      {{"none", "empty", "number"}, "5"},
      {{"real"}, "1.5"},
      {{"yes"}, "true"},
      {{"absent", "blank"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.readOptionalString(c.keys), c.value) << c.keys.size();
}

TEST(ConfigReaderTest, AMissingRequiredKeyNamesItsAliases) {
  // A key that is present but blank is as missing as an absent one.
  const Json config = {{"domain_id", " "}};
  ConfigReader drive(config, "Missing config: {keys}");
  try {
    drive.readRequiredString({"domainId", "domain_id"});
    FAIL() << "no error";
  } catch (const ConfigStateError& e) {
    EXPECT_EQ(e.message(), "Missing config: domainId/domain_id");
    EXPECT_STREQ(e.what(), "Bad state: Missing config: domainId/domain_id");
  }
  auto store = ConfigReader::translated(config, "error_s3_config_keys");
  try {
    store.readRequiredString({"accessKeyId", "secretId", "keyId", "accessKey"});
    FAIL() << "no error";
  } catch (const ConfigStateError& e) {
    EXPECT_EQ(e.message(), "S3 config missing required fields: accessKeyId/secretId/keyId/accessKey");
  }
}

TEST(ConfigReaderTest, BooleansAndSwitches) {
  const Json config = {{"a", " TRUE "}, {"b", false}, {"c", "True"}, {"d", "yes"}, {"e", " true"}};
  ConfigReader reader(config, "{keys}");
  EXPECT_TRUE(reader.readBool({"a"}, false));
  // A present value other than true reads as false and beats the default, which is for absent
  // keys.
  EXPECT_FALSE(reader.readBool({"d"}, true));
  EXPECT_TRUE(reader.readBool({"absent"}, true));
  // A switch is read untrimmed, and the first present key decides.
  EXPECT_FALSE(reader.readFlag({"b", "c"}, true));
  EXPECT_TRUE(reader.readFlag({"absent", "c"}, false));
  // The leading blank keeps " true" from matching, whereas readBool accepts " TRUE ".
  EXPECT_FALSE(reader.readFlag({"e"}, true));
  EXPECT_TRUE(reader.readFlag({"absent"}, true));
}

}  // namespace
}  // namespace vellari
