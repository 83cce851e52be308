/*
 * Checks the menu as data, before any toolkit sees it. Texts go into buildMainMenu, which leaves
 * the application's name as a placeholder, and replaceAppNamePlaceholder then rewrites the titles
 * in place throughout the tree. The tests flatten the nested menu into a list of titles, so that
 * one comparison covers content, order and depth. A menu must go through the replacement before
 * its titles are fit to show.
 */
#include "menu_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

namespace vellari::host {
namespace {

// Lists titles depth first: an item comes before the items of its submenu, and those before its
// next sibling.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> out;
  // A std::function, because a lambda held by auto could not call itself by name.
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
  // Covers two placeholders in one title, two without a gap, titles one and two levels down, and a
  // lower-case look-alike that must stay.
  Menu menu{
      {"About APP_NAME", "app.about", "", std::nullopt},
      {"APP_NAME and APP_NAME", "", "", Menu{{"Quit APP_NAME", "app.quit", "", std::nullopt},
                                             {"app_name stays", "", "", std::nullopt},
                                             {"Deep", "", "", Menu{{"APP_NAMEAPP_NAME", "", "", std::nullopt}}}}},
      {"No placeholder", "", "", std::nullopt},
  };
  // The new name contains the placeholder itself, so an implementation that searched its own
  // output would replace again and again.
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
  // Shows that the placeholder was there to begin with; otherwise its absence afterwards would
  // prove nothing.
  EXPECT_NE(std::find(before.begin(), before.end(), "About APP_NAME"), before.end());
  replaceAppNamePlaceholder(&menu, displayNameFrom(hostInfoDictionary()));
  auto after = titles(menu);
  for (const auto& t : after) EXPECT_EQ(t.find("APP_NAME"), std::string::npos) << t;
  EXPECT_NE(std::find(after.begin(), after.end(), "Quit vellari"), after.end());
  EXPECT_EQ(menu.front().title, "vellari");
}

// Every title but the application's own comes from the texts the library
// gave, in the menu's order.
TEST(MenuTitles, TheMenuIsInTheLanguageOfItsTexts) {
  platform::HostTexts texts;
  // Listed in the order the titles appear in the menu. With a numbered text in each field, a
  // swapped or forgotten one shows up at the wrong place in the list below.
  std::string* fields[] = {&texts.menuAbout,  &texts.menuHide,     &texts.menuQuit,   &texts.menuEdit,
                           &texts.menuUndo,   &texts.menuRedo,     &texts.menuCut,    &texts.menuCopy,
                           &texts.menuPaste,  &texts.menuSelectAll, &texts.menuWindow, &texts.menuMinimize,
                           &texts.menuZoom,   &texts.menuClose,    &texts.menuHelp,   &texts.menuAppHelp};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = "菜单" + std::to_string(i);
  // Overwrites the numbered text at index 2, so the expected list goes from 菜单1 to the quit title
  // and on to 菜单3. It also proves that a supplied text may carry the placeholder.
  texts.menuQuit = "退出 APP_NAME";
  Menu menu = buildMainMenu(texts);
  replaceAppNamePlaceholder(&menu, "vellari");
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"vellari", "菜单0", "菜单1", "退出 vellari", "菜单3", "菜单4",
                                                    "菜单5", "菜单6", "菜单7", "菜单8", "菜单9", "菜单10", "菜单11",
                                                    "菜单12", "菜单13", "菜单14", "菜单15"}));
  // The actions and shortcuts stay what they are in every language.
  Menu english = buildMainMenu();
  std::function<void(const Menu&, const Menu&)> same = [&](const Menu& a, const Menu& b) {
    // The sizes must agree before both menus are indexed together. A failed ASSERT leaves only
    // this call of the lambda, not the whole test.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].action, b[i].action);
      EXPECT_EQ(a[i].accel, b[i].accel);
      // Checked first because the recursion dereferences both submenus.
      ASSERT_EQ(a[i].submenu.has_value(), b[i].submenu.has_value());
      if (a[i].submenu) same(*a[i].submenu, *b[i].submenu);
    }
  };
  same(menu, english);
}

TEST(DisplayName, FallsBackWhenTheInfoHasNone) {
  EXPECT_EQ(displayNameFrom({{"CFBundleDisplayName", "岚笺"}}), "岚笺");
  // CFBundleName is not consulted: without a display name the built-in one is used.
  EXPECT_EQ(displayNameFrom({{"CFBundleName", "other"}}), "vellari");
  EXPECT_EQ(displayNameFrom(hostInfoDictionary()), "vellari");
}

}  // namespace
}  // namespace vellari::host
