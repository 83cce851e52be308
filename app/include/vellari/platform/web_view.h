// The embedded web view: named script handlers, loading, cookies, callbacks.
#pragma once

#include "vellari/platform/completion.h"

#include <string>
#include <vector>

namespace vellari::platform {

// What the web view reports about a navigation before it happens.
struct NavigationRequest {
  std::string url;
  bool mainFrame = true;
  // True when the page asked for a new window (target _blank, window.open).
  bool newWindow = false;
  // True when the navigation starts from a user gesture (a click).
  bool userGesture = false;
};

enum class NavigationDecision { allow, cancel };

struct ConsoleMessage {
  std::string level;  // "log", "info", "warning", "error", "debug"
  std::string message;
  std::string source;
  int line = 0;
};

struct LoadError {
  std::string url;
  int code = 0;
  std::string description;
  bool mainFrame = true;
};

struct WebViewSettings {
  std::string userAgent;
  bool javascriptEnabled = true;
  bool developerExtras = false;
  bool allowFileAccessFromFileUrls = false;
  bool allowUniversalAccessFromFileUrls = false;
  bool mediaPlaybackRequiresUserGesture = false;
  bool transparentBackground = false;
};

// Receives the view's events; the host calls them on any thread.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // A call of a named handler. `argsJson` is the JSON array of its arguments;
  // `currentUrl` the view's address at the time of the call. `reply` takes
  // the JSON text of the result and may be called from any thread.
  virtual void onScriptMessage(const std::string& handler, const std::string& argsJson,
                               const std::string& currentUrl,
                               std::function<void(std::string replyJson)> reply) = 0;
  virtual NavigationDecision onNavigation(const NavigationRequest& request) = 0;
  virtual void onConsoleMessage(const ConsoleMessage& message) {}
  virtual void onLoadStart(const std::string& url) {}
  virtual void onLoadStop(const std::string& url) {}
  virtual void onLoadError(const LoadError& error) {}
  virtual void onTitleChanged(const std::string& title) {}
};

// Implemented by the host.
class WebView {
 public:
  virtual ~WebView() = default;
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // `delegate` must outlive the view's use of it (until `setDelegate(nullptr)`).
  virtual void setDelegate(WebViewDelegate* delegate) = 0;
  virtual void applySettings(const WebViewSettings& settings) = 0;
  // Registers the named handlers; only pages on `allowedOrigin` may call them.
  virtual void registerScriptHandlers(const std::vector<std::string>& names,
                                      const std::string& allowedOrigin) = 0;
  // Puts a cookie into the view's store before the first load.
  virtual void setCookie(const std::string& origin, const std::string& name,
                         const std::string& value, VoidCompletion done) = 0;
  virtual void loadUrl(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual std::string currentUrl() = 0;
  virtual void evaluateJavascript(const std::string& script, Completion<std::string> done) = 0;
};

}  // namespace vellari::platform
