// A fixture for the command groups that answer from the local database: a
// private application-support directory (database, settings, account
// directories) per test, and helpers to call a group and seed records.
#pragma once

#include "models/page_model.h"
#include "support/test_env.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vellari::test {

using Json = nlohmann::ordered_json;
using CommandGroup = Task<Json> (*)(Json);

class CommandsDbTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls `group` with `map` as the first argument of the call.
  static Json call(CommandGroup group, Json map);
  // Makes `uid` the current account.
  static void useAccount(const std::string& uid);
  static std::optional<std::string> pref(const std::string& key);
  static void setPref(const std::string& key, const std::string& value);
  // Errors sent to crash reporting since the test began.
  static std::size_t loggedErrors();

  // A page record with the given title (content.titleConfig.title).
  static PageModel makePage(const std::string& id, const std::string& uid,
                            std::optional<std::string> pid, const std::string& title,
                            const std::string& utime = "2024-01-01 00:00:00");
  static void insertPage(const PageModel& page);
  // Inserts a folder row under the current account.
  static void insertFolder(const std::string& id, std::optional<std::string> pid, const std::string& title);
};

}  // namespace vellari::test
