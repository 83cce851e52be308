// The language of the app and the texts that the host draws itself: its
// menu, the update offer and the default labels and titles of its dialogs.
// The library owns the translations; the host only shows what it was told.
#pragma once

#include <string>

namespace vellari::platform {

// The host's own texts in one language. The defaults are the English texts,
// which the host shows until the library tells it the app's language.
// "APP_NAME" in a menu title stands for the application's display name; in
// the update texts "{name}" is that name, "{version}" the offered version
// and "{current}" the running one. No other text has a placeholder.
struct HostTexts {
  // The main menu.
  std::string menuAbout = "About APP_NAME";
  std::string menuHide = "Hide APP_NAME";
  std::string menuQuit = "Quit APP_NAME";
  std::string menuEdit = "Edit";
  std::string menuUndo = "Undo";
  std::string menuRedo = "Redo";
  std::string menuCut = "Cut";
  std::string menuCopy = "Copy";
  std::string menuPaste = "Paste";
  std::string menuSelectAll = "Select All";
  std::string menuWindow = "Window";
  std::string menuMinimize = "Minimize";
  std::string menuZoom = "Zoom";
  std::string menuClose = "Close";
  std::string menuHelp = "Help";
  std::string menuAppHelp = "APP_NAME Help";
  // The outcome of an update check.
  std::string updateAvailableTitle = "A new version is available";
  std::string updateAvailableBody = "{name} {version} is available; you have {current}.";
  std::string updateDownloadFrom = "Download it from:";
  std::string updateLater = "Later";
  std::string updateOpenPage = "Open download page";
  std::string upToDateTitle = "You're up to date";
  std::string upToDateBody = "{name} {current} is the newest version.";
  // What a dialog shows where the library gave no label or title.
  std::string dialogOk = "OK";
  std::string dialogCancel = "Cancel";
  std::string openFileTitle = "Open";
  std::string saveFileTitle = "Save File";

  bool operator==(const HostTexts&) const = default;
};

// Implemented by the host. The library calls it on its own loop once the
// app's language is known at start-up and again after every switch; the
// host may be called from any thread and applies the change on its own.
class HostLanguage {
 public:
  virtual ~HostLanguage() = default;
  HostLanguage() = default;
  HostLanguage(const HostLanguage&) = delete;
  HostLanguage& operator=(const HostLanguage&) = delete;

  // `languageCode` is "en" or "zh". The menu shows `texts` from now on, and
  // every update offer and dialog made afterwards uses them; where the
  // toolkit draws texts of its own (the file dialogs' buttons, places and
  // columns), it shows them in this language when the system has its
  // translations, otherwise in English. Never fails.
  virtual void setLanguage(const std::string& languageCode, const HostTexts& texts) = 0;
};

}  // namespace vellari::platform
