/*
 * Runs the widget commands by handing JSON action maps to execWidgetActions and checking the data
 * and error fields of the reply. What was stored is read back with queryWidgets, so a check covers
 * writing and reading together. The second account shows that the stored list is kept per account.
 */
#include "components/webview/commands/widget.h"

#include "commands_test_support.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class WidgetCommandsTest : public test::CommandsDbTest {
 protected:
  static Json call(Json map) { return CommandsDbTest::call(&execWidgetActions, std::move(map)); }
  static Json widgets() { return call({{"action", "queryWidgets"}})["data"]; }
};

TEST_F(WidgetCommandsTest, ReplaceQueryAndRemove) {
  // Entries that are not maps and maps without an id are dropped, and the rest come back in
  // sortIndex order: of these five entries a (1) and b (2) remain.
  Json list = Json::array({{{"id", "b"}, {"sortIndex", 2}}, "not a map", {{"id", "a"}, {"sortIndex", 1}},
                           {{"sortIndex", 0}}, 7});
  EXPECT_EQ(call({{"action", "replaceWidgets"}, {"widgets", list}})["data"], true);
  EXPECT_EQ(widgets(), (Json::array({{{"id", "a"}, {"sortIndex", 1}}, {{"id", "b"}, {"sortIndex", 2}}})));

  EXPECT_EQ(call({{"action", "removeWidget"}, {"id", "a"}})["data"], true);
  EXPECT_EQ(widgets(), (Json::array({{{"id", "b"}, {"sortIndex", 2}}})));

  // Widgets belong to the current account.
  useAccount("u2");
  EXPECT_EQ(widgets(), Json::array());
}

TEST_F(WidgetCommandsTest, ANonListClearsTheDashboard) {
  for (Json value : {Json("x"), Json(nullptr), Json::object()}) {
    call({{"action", "replaceWidgets"}, {"widgets", Json::array({{{"id", "w"}}})}});
    ASSERT_EQ(widgets().size(), 1u);
    EXPECT_EQ(call({{"action", "replaceWidgets"}, {"widgets", value}})["data"], true);
    EXPECT_EQ(widgets(), Json::array()) << value.dump();
  }
}

TEST_F(WidgetCommandsTest, RemoveWidgetErrors) {
  auto err = [](const char* e) { return Json{{"error", e}, {"data", nullptr}}; };
  EXPECT_EQ(call({{"action", "removeWidget"}}), err("missing id"));
  EXPECT_EQ(call({{"action", "removeWidget"}, {"id", ""}}), err("missing id"));
  // A number as id is a type error, not a missing id. After three failing calls the log holds one
  // error.
  Json bad = call({{"action", "removeWidget"}, {"id", 4}});
  EXPECT_NE(bad["error"].get<std::string>().find("\"id\": expected text"), std::string::npos);
  EXPECT_EQ(loggedErrors(), 1u);
  EXPECT_EQ(call({{"action", "widgets"}}), err("action: widgets, not found"));
}

}  // namespace
}  // namespace vellari
