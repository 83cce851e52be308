// The embedded web view that shows the web application: its start address,
// user agent and settings, the bridge from the page's handler calls to the
// command registry, console and load-failure reports, and the navigation
// policy. The platform's web view does the drawing; this is its delegate.
#pragma once

#include "runtime/async.h"
#include "utils/json_types.h"
#include "vellari/platform/web_view.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The platform text sent to the web application.
inline constexpr const char* kWebviewPlatformText = "macos";

// The values of the start address's query, in the order they are sent.
struct WebviewSystemQuery {
  std::string os = kWebviewPlatformText;
  std::optional<std::string> locale;
  std::string nativeOrigin;
  std::string region;
  std::string version;  // "1.4.2(37)"
  double w = 0;
  double safeAreaTop = 0;
  double safeAreaBottom = 0;
};

// Form encoding of one query component: letters, digits and "-._~" kept, a
// blank as "+", every other byte as "%" and two upper-case hex digits.
std::string formEncodeComponent(const std::string& text);
// Decimal with at least one fractional digit (1000 -> "1000.0", 0.5 -> "0.5").
std::string formatLogicalPixels(double value);
// "os=macos&locale=zh&nativeOrigin=...": a key whose value is absent or
// empty is written alone, without "=".
std::string buildWebviewSystemQueryString(const WebviewSystemQuery& query);
// origin + path ("/" put in front when missing) + "?" + query.
std::string buildWebviewStartAddress(const std::string& origin, const std::string& path,
                                     const WebviewSystemQuery& query);

// The version part of the user agent from the system's version text: the
// first one to three digit groups separated by "." or "_", joined by "_"
// with "0" for a missing minor ("14.4.1" -> "14_4_1", "15" -> "15_0");
// "15_5" when the text has no digits.
std::string userAgentSystemVersion(const std::string& osVersionText);
std::string buildPlatformUserAgent(const std::string& osVersionText);
// The same from the platform's system information.
std::string buildPlatformUserAgent();

// What the view tells about a navigation before it happens.
struct WebviewNavigationAction {
  std::string url;
  bool isForMainFrame = true;
  // The frame the navigation targets: absent (a new window), the main frame,
  // or another frame.
  enum class Target { absent, mainFrame, subframe } targetFrame = Target::mainFrame;
  bool linkActivated = false;
};

struct WebviewNavigationOutcome {
  platform::NavigationDecision decision = platform::NavigationDecision::allow;
  // The address to hand to the system's default handler, when any.
  std::optional<std::string> openExternally;
};

// The policy: main-frame navigations and anything that is not a link
// activation are allowed; links to an allowed origin and to "vellari://"
// are cancelled; links to http(s) are opened by the system and cancelled;
// anything else is allowed.
WebviewNavigationOutcome decideWebviewNavigation(const WebviewNavigationAction& action,
                                                 const std::vector<std::string>& allowedOrigins);
// Applies the policy and starts the external open (not awaited).
platform::NavigationDecision handleWebviewNavigationAction(
    const WebviewNavigationAction& action, const std::vector<std::string>& allowedOrigins);
WebviewNavigationAction navigationActionFrom(const platform::NavigationRequest& request);

// The resource kind of a failed load: "main_frame", "image_cache",
// "page_local_file" or "subresource".
std::string webviewResourceKind(bool mainFrame, const std::string& path);
// A stable symbolic name per load-error code of the view.
std::string webviewErrorTypeName(int code);

// Where the view finds the loopback server and the commands; tests swap it.
struct WebviewEnvironment {
  // Starts the loopback server (once) and gives its origin.
  std::function<Task<std::string>()> ensureServerStarted;
  // The server's origin while it runs.
  std::function<std::optional<std::string>()> serverOrigin;
  // Name and value of the cookie the server's protected routes require;
  // an empty name means none.
  std::function<std::pair<std::string, std::string>()> sessionCookie;
  // Registers the command groups of a newly created view.
  std::function<void()> registerCommands;
  // Runs one handler call; never raises.
  std::function<Task<Json>(std::string handler, Json args)> dispatch;
  // The values of the start address's query other than the origin.
  std::function<Task<WebviewSystemQuery>()> systemQuery;
  // Hands an address to the system's default handler (not awaited).
  std::function<void(std::string url)> openExternally;
};

// The real server, the current command registry and the platform.
WebviewEnvironment defaultWebviewEnvironment();

// The ten handler names, in their registration order.
const std::vector<std::string>& webviewHandlerNames();

// The state of one web view widget. Created and used on the app loop; the
// platform may call the delegate methods on any thread.
class Webview : public platform::WebViewDelegate, public std::enable_shared_from_this<Webview> {
 public:
  Webview(std::string startPath, std::string name, WebviewEnvironment env);
  ~Webview() override;

  // Builds the start address (once for the state's life; later calls give
  // the same pending or finished result) and then creates the view on the
  // platform: settings, handlers, session cookie and the first load.
  // Failure leaves the area empty; the caller logs it.
  Task<std::string> build();
  // Detaches from the platform's view; later events are dropped.
  void dispose();

  // The start address once built.
  std::optional<std::string> startAddress() const;
  const std::string& name() const { return name_; }
  // "webview|" + the start address.
  std::string viewKey() const;
  // Called on the app loop after each finished main-frame load.
  std::function<void(const std::string& url)> onLoadFinished;

  // platform::WebViewDelegate
  void onScriptMessage(const std::string& handler, const std::string& argsJson,
                       const std::string& currentUrl,
                       std::function<void(std::string replyJson)> reply) override;
  platform::NavigationDecision onNavigation(const platform::NavigationRequest& request) override;
  void onConsoleMessage(const platform::ConsoleMessage& message) override;
  void onLoadStop(const std::string& url) override;
  void onLoadError(const platform::LoadError& error) override;

  // The work of the delegate methods, on the app loop (tests call these).
  Task<std::string> handleScriptMessage(std::string handler, std::string argsJson,
                                        std::string currentUrl);
  void reportLoadError(const platform::LoadError& error);

 private:
  static Task<std::string> startView(std::shared_ptr<Webview> self);
  static Task<void> answerScriptMessage(std::shared_ptr<Webview> self, std::string handler, std::string argsJson,
                                        std::string currentUrl, std::function<void(std::string)> reply);
  Task<std::string> createView();
  bool isDisposed() const;

  std::string startPath_;
  std::string name_;
  WebviewEnvironment env_;
  std::optional<std::string> builtForPath_;
  SharedPending<std::string> start_;
  std::shared_ptr<platform::WebView> controller_;
  mutable std::mutex mu_;
  std::string origin_;
  std::optional<std::string> address_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace vellari
