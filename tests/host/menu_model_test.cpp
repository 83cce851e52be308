#include "menu_model.h"

#include <gtest/gtest.h>

#include <functional>

namespace vellari::host {
namespace {

std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> out;
  std::function<void(const Menu&)> walk = [&](const Menu& m) {
    for (const auto& item : m) {
      out.push_back(item.title);
      if (item.submenu) walk(*item.submenu);
    }
  };
  walk(menu);
  return out;
}

TEST(MenuTitles, PlaceholderIsReplacedExactlyAndEverywhere) {
  Menu menu{
      {"About APP_NAME", "app.about", "", std::nullopt},
      {"APP_NAME and APP_NAME", "", "", Menu{{"Quit APP_NAME", "app.quit", "", std::nullopt},
                                             {"app_name stays", "", "", std::nullopt},
                                             {"Deep", "", "", Menu{{"APP_NAMEAPP_NAME", "", "", std::nullopt}}}}},
      {"No placeholder", "", "", std::nullopt},
  };
  replaceAppNamePlaceholder(&menu, "Notes APP_NAME");
  // The replacement text itself is not scanned again.
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"About Notes APP_NAME", "Notes APP_NAME and Notes APP_NAME",
                                                    "Quit Notes APP_NAME", "app_name stays", "Deep",
                                                    "Notes APP_NAMENotes APP_NAME", "No placeholder"}));
  replaceAppNamePlaceholder(nullptr, "x");  // no menu: nothing happens
}

TEST(MenuTitles, TheHostMenuNamesTheApplication) {
  Menu menu = buildMainMenu();
  auto before = titles(menu);
  EXPECT_NE(std::find(before.begin(), before.end(), "About APP_NAME"), before.end());
  replaceAppNamePlaceholder(&menu, displayNameFrom(hostInfoDictionary()));
  auto after = titles(menu);
  for (const auto& t : after) EXPECT_EQ(t.find("APP_NAME"), std::string::npos) << t;
  EXPECT_NE(std::find(after.begin(), after.end(), "Quit vellari"), after.end());
  EXPECT_EQ(menu.front().title, "vellari");
}

TEST(DisplayName, FallsBackWhenTheInfoHasNone) {
  EXPECT_EQ(displayNameFrom({{"CFBundleDisplayName", "岚笺"}}), "岚笺");
  EXPECT_EQ(displayNameFrom({{"CFBundleName", "other"}}), "vellari");
  EXPECT_EQ(displayNameFrom(hostInfoDictionary()), "vellari");
}

}  // namespace
}  // namespace vellari::host
