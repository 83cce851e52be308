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

Menu buildMainMenu() {
  return Menu{
      submenu("APP_NAME",
              {
                  item("About APP_NAME", "app.about"),
                  item("Hide APP_NAME", "app.hide", "<Control>h"),
                  item("Quit APP_NAME", "app.quit", "<Control>q"),
              }),
      submenu("Edit",
              {
                  item("Undo", "win.undo", "<Control>z"),
                  item("Redo", "win.redo", "<Control><Shift>z"),
                  item("Cut", "win.cut", "<Control>x"),
                  item("Copy", "win.copy", "<Control>c"),
                  item("Paste", "win.paste", "<Control>v"),
                  item("Select All", "win.select-all", "<Control>a"),
              }),
      submenu("Window",
              {
                  item("Minimize", "win.minimize", "<Control>m"),
                  item("Zoom", "win.zoom"),
                  item("Close", "win.close", "<Control>w"),
              }),
      submenu("Help", {item("APP_NAME Help", "app.help")}),
  };
}

void replaceAppNamePlaceholder(Menu* menu, const std::string& displayName) {
  if (!menu) return;
  static const std::string placeholder = "APP_NAME";
  for (auto& entry : *menu) {
    std::string& t = entry.title;
    for (auto pos = t.find(placeholder); pos != std::string::npos;
         pos = t.find(placeholder, pos + displayName.size())) {
      t.replace(pos, placeholder.size(), displayName);
    }
    if (entry.submenu) replaceAppNamePlaceholder(&*entry.submenu, displayName);
  }
}

const InfoDictionary& hostInfoDictionary() {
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
