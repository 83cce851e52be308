/*
 * Builds the main menu as nested plain values and holds the program's static information. Titles
 * come from the given texts and may contain a placeholder, which a second pass replaces with the
 * display name read from the info dictionary.
 */
#include "menu_model.h"

namespace vellari::host {

namespace {

MenuItem item(std::string title, std::string action, std::string accel = {}) {
  return MenuItem{std::move(title), std::move(action), std::move(accel), std::nullopt};
}

MenuItem submenu(std::string title, Menu entries) {
  return MenuItem{std::move(title), {}, {}, std::move(entries)};
}

}  // namespace

// The action names must match those HostApp::installActions registers, with "app." for the
// application and "win." for the window; GTK shows an entry whose action it cannot find as
// disabled.
Menu buildMainMenu(const platform::HostTexts& t) {
  return Menu{
      submenu("APP_NAME",
              {
                  item(t.menuAbout, "app.about"),
                  item(t.menuHide, "app.hide", "<Control>h"),
                  item(t.menuQuit, "app.quit", "<Control>q"),
              }),
      submenu(t.menuEdit,
              {
                  item(t.menuUndo, "win.undo", "<Control>z"),
                  item(t.menuRedo, "win.redo", "<Control><Shift>z"),
                  item(t.menuCut, "win.cut", "<Control>x"),
                  item(t.menuCopy, "win.copy", "<Control>c"),
                  item(t.menuPaste, "win.paste", "<Control>v"),
                  item(t.menuSelectAll, "win.select-all", "<Control>a"),
              }),
      submenu(t.menuWindow,
              {
                  item(t.menuMinimize, "win.minimize", "<Control>m"),
                  item(t.menuZoom, "win.zoom"),
                  item(t.menuClose, "win.close", "<Control>w"),
              }),
      submenu(t.menuHelp, {item(t.menuAppHelp, "app.help")}),
  };
}

void replaceAppNamePlaceholder(Menu* menu, const std::string& displayName) {
  if (!menu) return;
  static const std::string placeholder = "APP_NAME";
  for (auto& entry : *menu) {
    std::string& t = entry.title;
    // The search resumes behind the inserted name, so a display name that itself contains the
    // placeholder cannot loop forever. With "About APP_NAME" and "Demo", the match at 6 is
    // replaced and the search goes on at 10.
    for (auto pos = t.find(placeholder); pos != std::string::npos;
         pos = t.find(placeholder, pos + displayName.size())) {
      t.replace(pos, placeholder.size(), displayName);
    }
    if (entry.submenu) replaceAppNamePlaceholder(&*entry.submenu, displayName);
  }
}

const InfoDictionary& hostInfoDictionary() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const InfoDictionary info{
      {"CFBundleDisplayName", VELLARI_DISPLAY_NAME},
      {"CFBundleIdentifier", "com.brightquarry.pembrik"},
      {"CFBundleShortVersionString", VELLARI_HOST_VERSION},
      {"CFBundleVersion", VELLARI_HOST_BUILD},
  };
  return info;
}

std::string displayNameFrom(const InfoDictionary& info) {
  auto it = info.find("CFBundleDisplayName");
  if (it == info.end()) return "vellari";
  return it->second;
}

}  // namespace vellari::host
