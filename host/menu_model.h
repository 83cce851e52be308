// The main menu as plain data, so that the placeholder rule can be checked
// without a display; host_app.cpp turns it into a GMenu.
#pragma once

#include "vellari/platform/host_language.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellari::host {

struct MenuItem {
  std::string title;
  // A detailed action name ("app.quit", "win.minimize"); empty for a submenu
  // holder or a disabled entry.
  std::string action;
  // An accelerator in GTK's notation ("<Control>q"); may be empty.
  std::string accel;
  // Entries of the submenu; an item without one has no submenu.
  std::optional<std::vector<MenuItem>> submenu;
};

using Menu = std::vector<MenuItem>;

// The menu bar the host installs, its titles from `texts` (English unless
// the library told the host another language). Titles carry the placeholder
// "APP_NAME" where the application's display name belongs.
Menu buildMainMenu(const platform::HostTexts& texts = {});

// For each item in order: every occurrence of "APP_NAME" in its title
// (exact, case-sensitive) becomes `displayName`, then the item's submenu gets
// the same treatment before the next item. A null menu is left alone.
void replaceAppNamePlaceholder(Menu* menu, const std::string& displayName);

// The application's static information, the Linux counterpart of the
// bundle's Info dictionary (values are texts).
using InfoDictionary = std::map<std::string, std::string>;
const InfoDictionary& hostInfoDictionary();

// The value of "CFBundleDisplayName" when present, otherwise "vellari".
std::string displayNameFrom(const InfoDictionary& info);

}  // namespace vellari::host
