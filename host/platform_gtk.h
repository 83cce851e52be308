// The GTK/WebKitGTK implementations of the library's platform services.
// Objects are created on the GTK main thread; their methods may be called
// from any thread and do their widget work on the GTK main thread.
#pragma once

#include "appcast.h"
#include "vellari/platform/navigation_gestures.h"
#include "vellari/platform/platform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _AdwToastOverlay AdwToastOverlay;
typedef struct _AdwToast AdwToast;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _GError GError;

namespace vellari::host {

class GtkWindowManager final : public platform::WindowManager {
 public:
  explicit GtkWindowManager(GtkWindow* window);
  ~GtkWindowManager() override;

  void ensureInitialized(platform::VoidCompletion done) override;
  void waitUntilReadyToShow(const platform::WindowOptions& options,
                            platform::VoidCompletion ready) override;
  void show() override;
  void hide() override;
  void focus() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void close() override;
  void setFullScreen(bool on) override;
  bool isMaximized() override;
  bool isMinimized() override;
  bool isVisible() override;
  bool isFocused() override;
  bool isFullScreen() override;
  void startDragging() override;
  void setMovable(bool movable) override;
  platform::Size getSize() override;
  void setSize(platform::Size size) override;
  void setMinimumSize(platform::Size size) override;
  void addListener(platform::WindowListener* listener) override;
  void removeListener(platform::WindowListener* listener) override;

  // Presents the window again (a second launch or desktop activation). Before
  // the app has shown the window for the first time this only remembers the
  // wish: the window stays hidden until the app is ready.
  void reopen();
  // True once the app has shown the window.
  bool shownByApp() const { return shownByApp_; }
  // Called on the GTK thread each time the app shows the window (tests).
  std::function<void()> onShown;

  // GTK signal plumbing (GTK thread).
  void handleSurfaceLayout(int width, int height);
  void handleActiveChanged();
  void handleStateChanged();
  void handleRealize();

 private:
  template <class Fn>
  void notify(Fn fn);

  GtkWindow* window_;
  std::mutex mu_;
  platform::Size size_{1000, 740};
  bool visible_ = false, focused_ = false, maximized_ = false, minimized_ = false,
       fullscreen_ = false, movable_ = true;
  std::vector<platform::WindowListener*> listeners_;
  std::atomic<bool> shownByApp_{false};
  bool surfaceHooked_ = false;
};

// The view's bridge: handlers in an isolated script world that only a page
// on the allowed origin, in the top frame, can reach (see docs/webapp-bridge.md).
class GtkWebView final : public platform::WebView, public platform::NavigationGestures {
 public:
  explicit GtkWebView(WebKitWebView* view);
  ~GtkWebView() override;

  void setDelegate(platform::WebViewDelegate* delegate) override;
  void applySettings(const platform::WebViewSettings& settings) override;
  void setBackForwardNavigationGestures(bool enabled) override;
  void registerScriptHandlers(const std::vector<std::string>& names,
                              const std::string& allowedOrigin) override;
  void setCookie(const std::string& origin, const std::string& name, const std::string& value,
                 platform::VoidCompletion done) override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  std::string currentUrl() override;
  void evaluateJavascript(const std::string& script,
                          platform::Completion<std::string> done) override;

  WebKitWebView* widget() const { return view_; }
  // Asks the web application to save what the person typed and has not been
  // saved yet, then runs `then` (GTK thread) once the page answered, or after
  // `graceMs` when it does not. Loads and reloads go through it too.
  void savePendingEdits(int graceMs, std::function<void()> then);
  static constexpr int kSaveGraceMs = 3000;
  // Counts handler calls delivered to the delegate, and calls refused (tests).
  std::atomic<int> deliveredCalls{0};
  std::atomic<int> refusedCalls{0};
  // Back/forward navigations refused (tests).
  std::atomic<int> refusedHistoryNavigations{0};
  // How many context menus were shown, and the stock actions of the last one
  // as it was shown (tests).
  std::pair<int, std::vector<int>> lastContextMenu();
  // Called on the GTK thread when the main frame finished loading (tests).
  std::function<void(const std::string& url)> onLoadFinished;

  // WebKit signal plumbing (GTK thread).
  void handleScriptMessage(const std::string& handler, JSCValue* value,
                           WebKitScriptMessageReply* reply);
  bool handleDecidePolicy(WebKitPolicyDecision* decision, int type);
  // Takes the browser's navigation items out of `menu`; false when nothing is
  // left to show.
  bool handleContextMenu(WebKitContextMenu* menu);
  void handleLoadChanged(int event);
  void handleLoadFailed(const char* uri, GError* error);
  void handleUriChanged();

  static constexpr const char* kWorldName = "vellari";

 private:
  void installScripts();

  WebKitWebView* view_;
  std::recursive_mutex delegateMu_;
  platform::WebViewDelegate* delegate_ = nullptr;
  std::mutex stateMu_;
  std::string currentUrl_;
  int contextMenus_ = 0;
  std::vector<int> lastContextMenu_;
  std::string allowedOrigin_;
  std::vector<std::string> handlerNames_;
  std::vector<std::string> registered_;
};

// The app's language as the library last told it, and the host's own texts
// in it. The menu, the update offer and the dialogs read them when they are
// built; the toolkit's own texts follow through gettext.
class GtkHostLanguage final : public platform::HostLanguage {
 public:
  void setLanguage(const std::string& languageCode, const platform::HostTexts& texts) override;
  // Any thread.
  platform::HostTexts texts() const;
  std::string languageCode() const;
  // Runs on the GTK thread after each change (the host rebuilds its menu).
  // Set before the library starts.
  std::function<void()> onChanged;

 private:
  mutable std::mutex mu_;
  std::string code_ = "en";
  platform::HostTexts texts_;
};

// The texts of `language`, or the English defaults without one.
platform::HostTexts textsOf(const std::shared_ptr<GtkHostLanguage>& language);

// Makes sure LANGUAGE is in the environment, so that changing it later never
// grows the environment. Call before other threads start.
void keepLanguageVariable();
// Makes the toolkit's texts of widgets built from now on (the file dialogs'
// buttons, places and columns) follow `languageCode` ("en" or "zh") where the
// system has GTK's translations. False when no locale lets gettext follow
// (those texts then stay in English). GTK thread.
bool useToolkitLanguage(const std::string& languageCode);

class GtkDialogs final : public platform::Dialogs {
 public:
  GtkDialogs(GtkWindow* parent, AdwToastOverlay* overlay, std::shared_ptr<GtkHostLanguage> language = nullptr);
  void alert(const std::string& title, const std::string& message, const std::string& okLabel,
             platform::VoidCompletion done) override;
  void confirm(const std::string& title, const std::string& message,
               const platform::DialogButtons& buttons, platform::Completion<bool> done) override;
  void prompt(const std::string& title, const std::string& message, const std::string& initialText,
              const platform::DialogButtons& buttons,
              platform::Completion<std::optional<std::string>> done) override;
  void actionSheet(const std::string& title, const std::vector<std::string>& items,
                   const std::string& cancelLabel,
                   platform::Completion<std::optional<int>> done) override;
  void toast(const std::string& message, platform::ToastKind kind, int durationMs) override;
  void dismissToasts() override;

 private:
  GtkWindow* parent_;
  AdwToastOverlay* overlay_;
  std::shared_ptr<GtkHostLanguage> language_;
  std::vector<AdwToast*> toasts_;  // GTK thread only
};

class GtkFilePicker final : public platform::FilePicker {
 public:
  explicit GtkFilePicker(GtkWindow* parent, std::shared_ptr<GtkHostLanguage> language = nullptr)
      : parent_(parent), language_(std::move(language)) {}
  void pickFiles(const platform::PickOptions& options,
                 platform::Completion<std::vector<std::string>> done) override;
  void saveFile(const platform::SaveOptions& options,
                platform::Completion<std::optional<std::string>> done) override;
  void takePhoto(platform::Completion<std::optional<std::string>> done) override;
  void takeVideo(platform::Completion<std::optional<std::string>> done) override;

 private:
  GtkWindow* parent_;
  std::shared_ptr<GtkHostLanguage> language_;
};

class GdkClipboardService final : public platform::Clipboard {
 public:
  void setText(const std::string& text, platform::VoidCompletion done) override;
  void setImage(const std::vector<std::uint8_t>& bytes, const std::string& mimeType,
                platform::VoidCompletion done) override;
  void getText(platform::Completion<std::optional<std::string>> done) override;
  void getImage(platform::Completion<std::optional<std::vector<std::uint8_t>>> done) override;
};

// Opens addresses: a command named by $BROWSER first (as xdg-open does on a
// desktop without its own handler), then GIO's default handler for the
// scheme, then xdg-open.
class GioUrlOpener final : public platform::UrlOpener {
 public:
  void open(const std::string& url, platform::Completion<bool> done) override;
};

// What an update check found.
struct UpdateOutcome {
  enum class Kind { upToDate, available };
  Kind kind = Kind::upToDate;
  AppcastItem item;  // when available
  std::string currentVersion;
};

// What the dialog of an outcome says, in the language of `texts`; `appName`
// fills "{name}". `openLabel` is empty when there is no page to open.
struct UpdateOffer {
  std::string heading, body, dismissLabel, openLabel;
};
UpdateOffer updateOfferOf(const UpdateOutcome& outcome, const platform::HostTexts& texts, const std::string& appName);

// The updater: the appcast feed over libsoup, the outcome in a dialog whose
// button opens the download page in the browser (only http(s) pages).
class GioUpdater final : public platform::Updater {
 public:
  // Shows the outcome; calls `shown` once it is on screen.
  using Presenter = std::function<void(const UpdateOutcome& outcome, std::function<void()> shown)>;

  GioUpdater(GtkWindow* parent, std::shared_ptr<platform::UrlOpener> opener,
             std::shared_ptr<GtkHostLanguage> language = nullptr);
  // With another presenter and running version (tests).
  GioUpdater(Presenter presenter, std::string currentVersion, std::string currentBuild);

  void setFeedUrl(const std::string& url, platform::VoidCompletion done) override;
  void setScheduledCheckInterval(int seconds, platform::VoidCompletion done) override;
  void checkForUpdates(bool inBackground, platform::VoidCompletion done) override;

 private:
  Presenter presenter_;
  std::string currentVersion_;
  std::string currentBuild_;
  std::mutex mu_;
  std::string feedUrl_;
  int intervalSeconds_ = 0;
};

class WebAuthBroker;

// Sign-in in the user's browser (see web_auth_broker.h); the host passes
// the callback addresses that reach the running instance to `deliver`.
class GioWebAuthSheet final : public platform::WebAuthSheet {
 public:
  explicit GioWebAuthSheet(std::shared_ptr<platform::UrlOpener> opener);
  ~GioWebAuthSheet() override;
  void authenticate(const std::string& url, const std::string& callbackScheme,
                    platform::Completion<std::string> done) override;
  // GTK thread. True when a waiting sign-in took the address.
  bool deliver(const std::string& callbackUrl);

 private:
  std::shared_ptr<platform::UrlOpener> opener_;
  std::unique_ptr<WebAuthBroker> broker_;
};

// Device-owner authentication through polkit with the project's own action,
// which asks for the user's own credentials (auth_self).
class PolkitDeviceAuthenticator final : public platform::DeviceAuthenticator {
 public:
  static constexpr const char* kActionId = "com.brightquarry.pembrik.authenticate-owner";
  bool isAvailable() override;
  void authenticate(const std::string& reason, platform::Completion<bool> done) override;
};

class HostSystemInfo final : public platform::SystemInfo {
 public:
  platform::DeviceLocale locale() override;
  std::string localeName() override;
  std::string osVersion() override;
  std::string applicationSupportDirectory() override;
  std::string temporaryDirectory() override;
  std::optional<std::string> downloadsDirectory() override;
};

class HostAppInfo final : public platform::AppInfo {
 public:
  std::string appName() override;
  std::string packageName() override;
  std::string version() override;
  std::string buildNumber() override;
};

// The SDK is only initialised at start; there is nothing to talk to here.
class NoopCloudSdk final : public platform::CloudSdk {
 public:
  void initializeApp(const platform::CloudSdkOptions&, platform::VoidCompletion done) override {
    done(nullptr);
  }
};

// Splits a locale name such as "zh_CN.UTF-8", "en-US" or "sr_RS@latin" into
// language, script and country.
platform::DeviceLocale parseLocaleName(const std::string& name);

}  // namespace vellari::host
