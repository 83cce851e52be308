// Fakes of the interactive platform services (dialogs, file pickers, the
// clipboard, opening addresses, the window and the web view's settings) for
// the library's tests: each records what it was asked and answers with what
// the test set beforehand, at once, on the caller's thread.
#pragma once

#include "vellari/platform/navigation_gestures.h"
#include "vellari/platform/platform.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeDialogs : public platform::Dialogs {
 public:
  struct Shown {
    std::string kind;  // "alert", "confirm", "prompt", "actionSheet"
    std::string title;
    std::string message;
    platform::DialogButtons buttons;
    std::string initialText;
    std::vector<std::string> items;
  };
  struct Toast {
    std::string message;
    platform::ToastKind kind;
    int durationMs;
  };

  void alert(const std::string& title, const std::string& message, const std::string& okLabel,
             platform::VoidCompletion done) override;
  void confirm(const std::string& title, const std::string& message, const platform::DialogButtons& buttons,
               platform::Completion<bool> done) override;
  void prompt(const std::string& title, const std::string& message, const std::string& initialText,
              const platform::DialogButtons& buttons, platform::Completion<std::optional<std::string>> done) override;
  void actionSheet(const std::string& title, const std::vector<std::string>& items,
                   const std::string& cancelLabel, platform::Completion<std::optional<int>> done) override;
  void toast(const std::string& message, platform::ToastKind kind, int durationMs) override;
  void dismissToasts() override;

  std::vector<Shown> shown();
  std::vector<Toast> toasts();

  // The answers of the next dialogs; `failure` fails every dialog instead.
  bool confirmAnswer = false;
  std::optional<std::string> promptAnswer;
  std::optional<int> actionSheetAnswer;
  std::exception_ptr failure;

 private:
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<Toast> toasts_;
};

class FakeFilePicker : public platform::FilePicker {
 public:
  void pickFiles(const platform::PickOptions& options, platform::Completion<std::vector<std::string>> done) override;
  void saveFile(const platform::SaveOptions& options, platform::Completion<std::optional<std::string>> done) override;
  void takePhoto(platform::Completion<std::optional<std::string>> done) override;
  void takeVideo(platform::Completion<std::optional<std::string>> done) override;

  // What the dialogs answer; nullopt and an empty list are a cancel.
  std::vector<std::string> pickAnswer;
  std::optional<std::string> saveAnswer;
  // The files the camera gives.
  std::optional<std::string> photoAnswer;
  std::optional<std::string> videoAnswer;
  // Fails the camera calls (a machine without a camera).
  std::exception_ptr cameraFailure;

  std::vector<platform::PickOptions> picks;
  std::vector<platform::SaveOptions> saves;
  std::vector<std::string> captures;  // "photo" or "video", in call order
};

class FakeClipboard : public platform::Clipboard {
 public:
  void setText(const std::string& text, platform::VoidCompletion done) override;
  void getText(platform::Completion<std::optional<std::string>> done) override;
  void getImage(platform::Completion<std::optional<std::vector<std::uint8_t>>> done) override;
  void setImage(const std::vector<std::uint8_t>& bytes, const std::string& mimeType,
                platform::VoidCompletion done) override;

  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> image;
  std::string imageType;  // the MIME type of the last image written
  int writes = 0;
  // Makes the image writes fail, as a clipboard that refuses the data.
  bool refuseImages = false;
};

class FakeUrlOpener : public platform::UrlOpener {
 public:
  void open(const std::string& url, platform::Completion<bool> done) override;
  std::vector<std::string> opened;
  bool answer = true;
};

// A window that only records the calls that change it.
class FakeWindowManager : public platform::WindowManager {
 public:
  void ensureInitialized(platform::VoidCompletion done) override { done(nullptr); }
  void waitUntilReadyToShow(const platform::WindowOptions&, platform::VoidCompletion ready) override { ready(nullptr); }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void focus() override { record("focus"); }
  void minimize() override { record("minimize"); }
  void maximize() override;
  void unmaximize() override;
  void close() override { record("close"); }
  void setFullScreen(bool) override { record("setFullScreen"); }
  bool isMaximized() override;
  bool isMinimized() override { return false; }
  bool isVisible() override { return true; }
  bool isFocused() override { return true; }
  bool isFullScreen() override { return false; }
  void startDragging() override { record("startDragging"); }
  void setMovable(bool) override { record("setMovable"); }
  platform::Size getSize() override { return {1000, 740}; }
  void setSize(platform::Size) override { record("setSize"); }
  void setMinimumSize(platform::Size) override { record("setMinimumSize"); }
  void addListener(platform::WindowListener*) override {}
  void removeListener(platform::WindowListener*) override {}

  std::vector<std::string> calls();

 private:
  void record(const char* call);
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool maximized_ = false;
};

// A web view that only records its settings changes.
class FakeWebView : public platform::WebView, public platform::NavigationGestures {
 public:
  void setDelegate(platform::WebViewDelegate*) override {}
  void applySettings(const platform::WebViewSettings&) override { ++fullSettingsChanges; }
  void setBackForwardNavigationGestures(bool enabled) override { gestureChanges.push_back(enabled); }
  void registerScriptHandlers(const std::vector<std::string>&, const std::string&) override {}
  void setCookie(const std::string&, const std::string&, const std::string&, platform::VoidCompletion done) override {
    done(nullptr);
  }
  void loadUrl(const std::string&) override {}
  void reload() override {}
  std::string currentUrl() override { return {}; }
  void evaluateJavascript(const std::string&, platform::Completion<std::string> done) override { done(nullptr, {}); }

  int fullSettingsChanges = 0;
  std::vector<bool> gestureChanges;
};

// Records every language the library tells the host, with its texts.
class FakeHostLanguage : public platform::HostLanguage {
 public:
  struct Told {
    std::string languageCode;
    platform::HostTexts texts;
  };
  void setLanguage(const std::string& languageCode, const platform::HostTexts& texts) override;
  std::vector<Told> told();

 private:
  std::mutex mu_;
  std::vector<Told> told_;
};

struct FakeServices {
  std::shared_ptr<FakeDialogs> dialogs;
  std::shared_ptr<FakeFilePicker> filePicker;
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<FakeUrlOpener> urlOpener;
  std::shared_ptr<FakeWindowManager> windowManager;
  std::shared_ptr<FakeWebView> webView;
  std::shared_ptr<FakeHostLanguage> hostLanguage;
};

// Puts a fresh fake of each of these services into the current platform.
FakeServices installFakeServices();

}  // namespace vellari::test
