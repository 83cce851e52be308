/*
 * Runs one web view from its start address to the events that come back from the page. build()
 * starts the local server and then createView(), which sets up the platform controller, waits for
 * the session cookie and only then loads the address. Most platform callbacks post their work to
 * the app loop, and those that need the view hold it weakly, so a late event cannot revive it. A
 * mutex guards the origin, the address and the disposed flag. The free functions compose
 * addresses, decide navigation and name errors without needing a view.
 */
#include "components/webview/webview.h"

#include "components/webview/command_registry.h"
#include "components/webview/commands/command_args.h"
#include "components/webview/local_webview_server.h"
#include "runtime/app_loop.h"
#include "runtime/await_platform.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/text.h"
#include <utils/utils.h>  // not the web view's own utils/utils.h beside this file

#if __has_include("constants/app_constants.h")
#include "constants/app_constants.h"
// Makes regionName() take the region from the app constants; without that header it falls back to
// the country of the system locale.
#define VELLARI_HAVE_APP_CONSTANTS 1
#endif

#include <boost/url/parse.hpp>

#include <charconv>
#include <regex>

namespace vellari {

// ---- start address

std::string formEncodeComponent(const std::string& text) { return percentEncode(text, {}, true); }

// to_chars gives the shortest text that reads back as the same value, and a whole number then gets
// a fraction: 390 becomes "390.0", while 390.5 stays. Exponent forms, "nan" and "inf" contain one
// of the searched characters and are left as they are.
std::string formatLogicalPixels(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string buildWebviewSystemQueryString(const WebviewSystemQuery& q) {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs{
      {"os", q.os},
      {"locale", q.locale},
      {"nativeOrigin", q.nativeOrigin},
      {"region", q.region},
      {"version", q.version},
      {"w", formatLogicalPixels(q.w)},
      {"safeAreaTop", formatLogicalPixels(q.safeAreaTop)},
      {"safeAreaBottom", formatLogicalPixels(q.safeAreaBottom)},
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += formEncodeComponent(key);
    // A missing or empty value leaves the bare key without "=", so every key is present in the
    // query: "region&version=..." for an empty region.
    if (value && !value->empty()) {
      out += '=';
      out += formEncodeComponent(*value);
    }
  }
  return out;
}

std::string buildWebviewStartAddress(const std::string& origin, const std::string& path,
                                     const WebviewSystemQuery& query) {
  // "notes" becomes "/notes" and an empty path "/". The "?" is added unconditionally, so `path` is
  // expected to have no query of its own.
  std::string p = path.empty() || path.front() != '/' ? "/" + path : path;
  return origin + p + "?" + buildWebviewSystemQueryString(query);
}

// ---- user agent

std::string userAgentSystemVersion(const std::string& text) {
  // The search takes the first number found anywhere in the text, with up to two more parts:
  // "Version 14.5" gives "14_5", "10.15.7" gives "10_15_7" and "13" gives "13_0". Text without
  // digits falls back to "15_5".
  static const std::regex re(R"((\d+)(?:[._](\d+))?(?:[._](\d+))?)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return "15_5";
  std::string v = m[1].str() + "_" + (m[2].matched ? m[2].str() : "0");
  if (m[3].matched) v += "_" + m[3].str();
  return v;
}

std::string buildPlatformUserAgent(const std::string& osVersionText) {
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X " + userAgentSystemVersion(osVersionText) +
         ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15";
}

std::string buildPlatformUserAgent() {
  std::string version;
  // A failing system call leaves the version empty, which ends as the fallback "15_5", so creating
  // the view does not fail over it.
  try {
    version = platform::current().systemInfo->osVersion();
  } catch (...) {
  }
  return buildPlatformUserAgent(version);
}

// ---- detached work (inputs by value: a coroutine lambda's captures would
// die with the temporary closure before its body runs)

namespace {

// Nobody awaits this task, so a failure is logged here instead of travelling to a caller.
Task<void> openUrlDetached(std::string url) {
  try {
    co_await openUrlByLaunch(url);
  } catch (...) {
    loger().error("open url by launch failed", std::current_exception());
  }
}

}  // namespace

// The shared pointer lives in the coroutine's frame and keeps the view alive until the reply has
// been given, however long the command takes.
Task<void> Webview::answerScriptMessage(std::shared_ptr<Webview> self, std::string handler, std::string argsJson,
                                        std::string currentUrl, std::function<void(std::string)> reply) {
  std::string text = co_await self->handleScriptMessage(handler, argsJson, currentUrl);
  reply(text);
}

// ---- navigation policy

WebviewNavigationOutcome decideWebviewNavigation(const WebviewNavigationAction& action,
                                                 const std::vector<std::string>& allowedOrigins) {
  using D = platform::NavigationDecision;
  using T = WebviewNavigationAction::Target;
  // The order of the rules matters. Loads of the view's own main frame pass first, so what follows
  // concerns subframes and new windows. A new window started by a gesture on an https page, for
  // example, arrives here with no target frame, fails this test and reaches the http rule below.
  if (action.isForMainFrame && (action.targetFrame == T::absent || action.targetFrame == T::mainFrame)) {
    return {D::allow, std::nullopt};
  }
  // A subframe that loads by itself, without a gesture, is left alone whatever its address.
  if (!action.linkActivated) return {D::allow, std::nullopt};
  const std::string& url = action.url;
  for (const auto& origin : allowedOrigins) {
    // Has to come before the http rule, which would otherwise send the app's own http addresses to
    // the outside browser. An empty origin is skipped because it would be a prefix of every
    // address.
    if (!origin.empty() && url.rfind(origin, 0) == 0) return {D::cancel, std::nullopt};
  }
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return {D::cancel, url};
  // The app's own scheme is stopped without being opened elsewhere; any other scheme is left to
  // the view.
  if (url.rfind("vellari://", 0) == 0) return {D::cancel, std::nullopt};
  return {D::allow, std::nullopt};
}

// Applies the decision and opens the outside address directly, whereas Webview::onNavigation goes
// through the environment's hook and the app loop.
platform::NavigationDecision handleWebviewNavigationAction(const WebviewNavigationAction& action,
                                                           const std::vector<std::string>& allowedOrigins) {
  auto outcome = decideWebviewNavigation(action, allowedOrigins);
  if (outcome.openExternally) {
    std::string url = *outcome.openExternally;
    spawn(openUrlDetached(url));
  }
  return outcome.decision;
}

WebviewNavigationAction navigationActionFrom(const platform::NavigationRequest& request) {
  WebviewNavigationAction a;
  a.url = request.url;
  // A request for a new window targets no frame of this view, and so is not
  // for its main frame either.
  a.isForMainFrame = request.mainFrame && !request.newWindow;
  // A new window is tested first, so it counts as absent even when the request also says main
  // frame.
  a.targetFrame = request.newWindow ? WebviewNavigationAction::Target::absent
                  : request.mainFrame ? WebviewNavigationAction::Target::mainFrame
                                      : WebviewNavigationAction::Target::subframe;
  // Any navigation begun by a user gesture is treated as a followed link.
  a.linkActivated = request.userGesture;
  return a;
}

// ---- load errors

std::string webviewResourceKind(bool mainFrame, const std::string& path) {
  // The main frame wins over the path, so a page opened directly on an image cache address is
  // still "main_frame". The paths below are matched as prefixes.
  if (mainFrame) return "main_frame";
  if (path.rfind("/_vellari_imagecache", 0) == 0) return "image_cache";
  if (path.rfind("/_vellari_pagelocalfile", 0) == 0) return "page_local_file";
  return "subresource";
}

// A code not listed here becomes "UNKNOWN", so its report is still sent.
std::string webviewErrorTypeName(int code) {
  switch (code) {
    case -1: return "RESOURCE_LOAD_FAILED";
    case 100: return "CANNOT_SHOW_MIME_TYPE";
    case 101: return "CANNOT_SHOW_URI";
    case 102: return "FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE";
    case 103: return "CANNOT_USE_RESTRICTED_PORT";
    case 300: return "TRANSPORT";
    case 301: return "UNKNOWN_PROTOCOL";
    case 302: return "CANCELLED";
    case 303: return "FILE_DOES_NOT_EXIST";
    case 399: return "FAILED";
    default: return "UNKNOWN";
  }
}

// ---- environment

const std::vector<std::string>& webviewHandlerNames() { return commandHandlerNames(); }

namespace {

std::string regionName() {
#ifdef VELLARI_HAVE_APP_CONSTANTS
  return std::string(name(currentAppRegion()));
#else
  auto l = platform::current().systemInfo->locale();
  std::string c = l.countryCode;
  c = toUpperAscii(c);
  // Every country other than CN, an empty one included, counts as "us".
  return c == "CN" ? "cn" : "us";
#endif
}

// The origin is not known here; createView() fills it in. Without a window manager the width keeps
// its default.
Task<WebviewSystemQuery> defaultSystemQuery() {
  WebviewSystemQuery q;
  auto locale = co_await getAppLocale();
  q.locale = locale;
  q.region = regionName();
  auto& info = *platform::current().appInfo;
  // Gives a text such as "1.2.0(45)".
  q.version = info.version() + "(" + info.buildNumber() + ")";
  if (auto wm = platform::current().windowManager) q.w = wm->getSize().width;
  // The view fills the window: no insets on this platform.
  q.safeAreaTop = 0;
  q.safeAreaBottom = 0;
  co_return q;
}

}  // namespace

// Binds each hook to the process-wide server, dispatcher and platform services. The hooks look
// these up when called, so the origin and the cookie are those of that moment, not of when the
// environment was made.
WebviewEnvironment defaultWebviewEnvironment() {
  WebviewEnvironment env;
  env.ensureServerStarted = []() -> Task<std::string> { co_return co_await webviewLocalServer().ensureStarted(); };
  env.serverOrigin = [] { return webviewLocalServer().origin(); };
  env.sessionCookie = [] {
    return std::make_pair(std::string(kLocalServerSessionCookieName),
                          webviewLocalServer().sessionCookieValue());
  };
  env.registerCommands = [] {};
  env.dispatch = [](std::string handler, Json args) -> Task<Json> {
    co_return co_await dispatchCommand(std::move(handler), std::move(args));
  };
  env.systemQuery = [] { return defaultSystemQuery(); };
  env.openExternally = [](std::string url) {
    spawn(openUrlDetached(url));
  };
  return env;
}

// ---- the widget's state

Webview::Webview(std::string startPath, std::string name, WebviewEnvironment env)
    : startPath_(std::move(startPath)), name_(std::move(name)), env_(std::move(env)),
      alive_(std::make_shared<bool>(true)) {}

Webview::~Webview() { dispose(); }

// May be called more than once, by the owner and again by the destructor; only the first call does
// the work.
void Webview::dispose() {
  {
    // The lock covers the flag alone. onNavigation() takes the same mutex, so holding it across
    // setDelegate() could deadlock if that call waits for a callback still running.
    std::lock_guard l(mu_);
    if (disposed_) return;
    disposed_ = true;
  }
  *alive_ = false;
  // After this returns the platform makes no more calls into this object.
  if (controller_) controller_->setDelegate(nullptr);
}

bool Webview::isDisposed() const {
  std::lock_guard l(mu_);
  return disposed_;
}

// Empty until createView() has composed the address, which also makes viewKey() change at that
// moment.
std::optional<std::string> Webview::startAddress() const {
  std::lock_guard l(mu_);
  return address_;
}

std::string Webview::viewKey() const { return "webview|" + startAddress().value_or(""); }

// The origin is stored before createView() runs, because that method reads it and script messages
// are refused while it is empty.
Task<std::string> Webview::startView(std::shared_ptr<Webview> self) {
  std::string origin = co_await self->env_.ensureServerStarted();
  {
    std::lock_guard l(self->mu_);
    self->origin_ = origin;
  }
  std::string created = co_await self->createView();
  co_return created;
}

Task<std::string> Webview::build() {
  // The address is built once for "/" and kept, failure included, for the
  // life of this state.
  if (!builtForPath_) builtForPath_ = "/";
  std::shared_ptr<Webview> self = shared_from_this();
  auto producer = [self] { return startView(self); };
  // Calls made while the start is running, and later ones, share its one result through `start_`;
  // the closure's shared pointer keeps the view alive meanwhile.
  std::string address = co_await start_.get(producer);
  co_return address;
}

Task<std::string> Webview::createView() {
  std::string origin;
  {
    std::lock_guard l(mu_);
    origin = origin_;
  }
  // This may suspend, so the lock is released before it and taken again afterwards to store the
  // address.
  WebviewSystemQuery q = co_await env_.systemQuery();
  q.nativeOrigin = origin;
  std::string address = buildWebviewStartAddress(origin, startPath_.empty() ? "/" : startPath_, q);
  {
    std::lock_guard l(mu_);
    address_ = address;
  }
  // dispose() may have run during the awaits before this. It acts only once, so a delegate set
  // after it would never be cleared again; stopping here prevents that.
  if (isDisposed()) throw AppException("webview_disposed", "the web view was replaced before it was created");
  controller_ = platform::current().webView;
  if (!controller_) throw AppException("platform_unavailable", "platform service not available: webView");
  platform::WebViewSettings settings;
  settings.userAgent = buildPlatformUserAgent();
  settings.allowFileAccessFromFileUrls = false;
  settings.allowUniversalAccessFromFileUrls = false;
  controller_->applySettings(settings);
  // The delegate and the script handlers are in place before anything loads, so the first page's
  // events and calls have somewhere to go. The handlers are registered for the server's origin.
  controller_->setDelegate(this);
  controller_->registerScriptHandlers(webviewHandlerNames(), origin);
  if (env_.registerCommands) env_.registerCommands();
  // A missing hook or an empty cookie name skips the cookie step.
  auto cookie = env_.sessionCookie ? env_.sessionCookie() : std::pair<std::string, std::string>{};
  if (!cookie.first.empty()) {
    auto controller = controller_;
    // Awaited so that the cookie is set before the first request of loadUrl() goes out.
    co_await awaitPlatformVoid([&](platform::VoidCompletion done) {
      controller->setCookie(origin, cookie.first, cookie.second, std::move(done));
    });
  }
  // Waiting for the cookie is another chance to be disposed. The delegate has been cleared by
  // then, so the address is returned without loading it.
  if (isDisposed()) co_return address;
  controller_->loadUrl(address);
  co_return address;
}

void Webview::onScriptMessage(const std::string& handler, const std::string& argsJson,
                              const std::string& currentUrl, std::function<void(std::string)> reply) {
  std::weak_ptr<Webview> weak = weak_from_this();
  // The arguments are references that may end with this call, so the posted closure takes copies.
  postToLoop([weak, handler, argsJson, currentUrl, reply = std::move(reply)] {
    auto self = weak.lock();
    if (!self) {
      // The page is answered even when the view no longer exists, in the same error and data shape
      // as a refusal.
      reply(Json{{"error", "web view is gone"}, {"data", nullptr}}.dump());
      return;
    }
    spawn(answerScriptMessage(self, handler, argsJson, currentUrl, reply));
  });
}

// Checks the caller's origin, repairs the arguments and passes them to the dispatcher. A refusal
// is returned as ordinary reply text, while an exception from the dispatcher goes on to the
// caller.
Task<std::string> Webview::handleScriptMessage(std::string handler, std::string argsJson,
                                               std::string currentUrl) {
  std::string origin;
  {
    std::lock_guard l(mu_);
    origin = origin_;
  }
  auto refuse = [&](const std::string& why) {
    return Json{{"error", why}, {"data", nullptr}}.dump();
  };
  // Only the app's own page may call: the address must be on the server's origin.
  auto url = boost::urls::parse_uri(currentUrl);
  auto own = boost::urls::parse_uri(origin);
  // Boost.URL lets "host:1.evil/" through as port 1 and path ".evil/".
  bool pathOk = url && (url->encoded_path().empty() || url->encoded_path().front() == '/');
  // Scheme, host and port are compared as parsed parts, so another port on the same host is
  // refused. An empty origin, as before the server has started, refuses every call.
  if (origin.empty() || !url || !own || !pathOk || !url->has_authority() || url->scheme() != own->scheme() ||
      url->host() != own->host() || url->port() != own->port()) {
    co_return refuse("handler " + handler + " refused: the page is not the app's own");
  }
  Json args;
  bool readable = true;
  try {
    args = parseJsonText(argsJson);
  } catch (const Json::exception&) {
    readable = false;
  }
  if (!readable) {
    // Text that nests too deeply gets an error of its own; other unreadable text, such as an empty
    // string, becomes an empty argument list.
    if (jsonTextNestsDeeperThan(argsJson)) co_return refuse(kCommandNestingError);
    // The groups answer a call without arguments.
    args = Json::array();
  }
  // Commands receive a list in every case: {"a":1} becomes [{"a":1}].
  if (!args.is_array()) args = Json::array({args});
  Json result = co_await env_.dispatch(handler, std::move(args));
  // Bytes that are not valid UTF-8 are replaced in the output; with the default setting dump()
  // would throw and the page would get no answer.
  co_return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The platform needs the decision at once, so it is returned directly and only the opening is
// posted. The posted closure copies the hook and does not depend on the view still existing.
platform::NavigationDecision Webview::onNavigation(const platform::NavigationRequest& request) {
  std::vector<std::string> allowed;
  {
    std::lock_guard l(mu_);
    if (!origin_.empty()) allowed.push_back(origin_);
  }
  auto outcome = decideWebviewNavigation(navigationActionFrom(request), allowed);
  if (outcome.openExternally && env_.openExternally) {
    std::string url = *outcome.openExternally;
    auto open = env_.openExternally;
    postToLoop([open, url] { open(url); });
  }
  return outcome.decision;
}

void Webview::onConsoleMessage(const platform::ConsoleMessage& message) {
  // Only messages at error level that carry the "[LogError]" mark reach the log; the rest of the
  // page's console output is dropped.
  if (message.level != "error") return;
  if (message.message.find("[LogError]") == std::string::npos) return;
  std::string text = message.message;
  postToLoop([text] { loger().error(text); });
}

void Webview::onLoadStop(const std::string& url) {
  std::weak_ptr<Webview> weak = weak_from_this();
  postToLoop([weak, url] {
    auto self = weak.lock();
    // A disposed view can still be held by someone, so locking the weak pointer is not enough;
    // `alive_` tells whether the callback is still wanted.
    if (self && *self->alive_ && self->onLoadFinished) self->onLoadFinished(url);
  });
}

void Webview::onLoadError(const platform::LoadError& error) {
  std::weak_ptr<Webview> weak = weak_from_this();
  postToLoop([weak, error] {
    if (auto self = weak.lock()) self->reportLoadError(error);
  });
}

// Decides whether a failed load is worth reporting and sends it with its details. An address that
// cannot be parsed leaves all parts empty; it then does not count as a web address and is still
// reported.
void Webview::reportLoadError(const platform::LoadError& error) {
  std::string path;
  std::string scheme, host, port;
  bool parsed = false;
  if (auto u = boost::urls::parse_uri_reference(error.url)) {
    parsed = true;
    path = u->path();
    scheme = u->scheme();
    host = u->host();
    port = u->port();
  }
  bool mainFrame = error.mainFrame;
  std::string kind = webviewResourceKind(mainFrame, path);
  std::optional<std::string> serverOrigin = env_.serverOrigin ? env_.serverOrigin() : std::nullopt;
  bool local = host == "127.0.0.1" || host == "localhost";
  // The two loopback names count as local on any port; another host must match the server's origin
  // in scheme, host and port.
  if (!local && serverOrigin && parsed) {
    auto o = boost::urls::parse_absolute_uri(*serverOrigin);
    local = o && o->scheme() == scheme && o->host() == host && o->port() == port;
  }
  bool web = (scheme == "http" || scheme == "https") && !host.empty();
  // Drops failures of foreign content inside a page, such as an image on another https host.
  // Main-frame failures, local ones and those of other schemes go on.
  if (!mainFrame && web && !local) return;
  std::string type = webviewErrorTypeName(error.code);
  Json diagnostics = Json::object();
  diagnostics["url"] = error.url;
  // The method is a fixed text, and the redirect and gesture fields stay null; none of them is
  // read from `error`.
  diagnostics["method"] = "GET";
  diagnostics["isForMainFrame"] = error.mainFrame;
  diagnostics["isRedirect"] = nullptr;
  diagnostics["hasGesture"] = nullptr;
  diagnostics["errorDescription"] = error.description;
  diagnostics["errorType"] = type;
  diagnostics["resourceKind"] = kind;
  diagnostics["localServerOrigin"] = serverOrigin ? Json(*serverOrigin) : Json(nullptr);
  // A failed main frame is logged as an error, anything inside the page as a warning.
  loger().sentryMessage(diagnostics, {"webview-resource-load-error", type, kind},
                        mainFrame ? LogLevel::error : LogLevel::warning,
                        {{"webview.error_type", type},
                         {"webview.is_main_frame", mainFrame ? "true" : "false"},
                         {"webview.resource_kind", kind}});
}

}  // namespace vellari
