/*
 * Connects one WebKitGTK view to the app: page scripts call the app through it, and the app loads
 * pages, sets cookies and runs scripts through it. WebKit's signals enter by the small callbacks
 * at the top, which cast their user data and pass on to the matching handle method, while calls
 * from the app go through runOnGtk. registerScriptHandlers stores the allowed origin and installs
 * the scripts; while that origin is empty, no script is added and each script message is refused.
 * delegateMu_ is held during the calls to the delegate, and stateMu_ guards the origin, the
 * handler names, the current address and the record of context menus.
 */
#include "bridge_scripts.h"
#include "gtk_thread.h"
#include "origin_check.h"
#include "platform_gtk.h"

#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vellari::host {

namespace {

// The signal's arguments do not tell which handler a message was sent to, so each connection
// carries the name in a context of its own.
struct ScriptMessageCtx {
  GtkWebView* self;
  std::string handler;
};

// TRUE tells WebKit that the reply is taken care of, even if it comes after this callback has
// returned; handleScriptMessage takes its own reference to the reply for that.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* ctx = static_cast<ScriptMessageCtx*>(data);
  ctx->self->handleScriptMessage(ctx->handler, value, reply);
  return TRUE;
}

// Called by GObject when the signal connection goes away, so a context lives exactly as long as
// the connection that uses it.
void freeCtx(gpointer data, GClosure*) { delete static_cast<ScriptMessageCtx*>(data); }

// FALSE leaves the decision to WebKit's default handling; TRUE means that the decision has already
// been used or ignored.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer self) {
  return static_cast<GtkWebView*>(self)->handleDecidePolicy(decision, int(type)) ? TRUE : FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<GtkWebView*>(self)->handleLoadChanged(int(event));
}

// FALSE lets WebKit go on with its own handling of the failure after the delegate has been told.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  static_cast<GtkWebView*>(self)->handleLoadFailed(uri, error);
  return FALSE;
}

// The address also changes without a load, for example when a page's script pushes a history
// entry, so it is followed by this property and not by the load events.
void onUri(GObject*, GParamSpec*, gpointer self) { static_cast<GtkWebView*>(self)->handleUriChanged(); }

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer self) {
  // TRUE keeps a menu that was left empty from showing at all.
  return static_cast<GtkWebView*>(self)->handleContextMenu(menu) ? FALSE : TRUE;
}

// The browser's history and loading items: the app's view has no history, and
// going back would show an old copy of the open page (which the editor would
// then save over the stored one).
bool isNavigationItem(WebKitContextMenuAction action) {
  // Separators and the app's or WebKit's other items fall to the default and stay;
  // handleContextMenu tidies the separators afterwards.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return true;
    default:
      return false;
  }
}

// A reply that may be completed from any thread, once.
struct PendingReply {
  // The signal lends the reply and the context only for the length of its callback. Holding a
  // reference to both lets an answer come later, and the context is needed then to build the
  // JavaScript string.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same two references a second time, so the object is shared through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// The ordered type keeps the members as inserted: the message "x" gives {"error":"x","data":null}.
// The message has to be valid UTF-8, since dump throws otherwise.
std::string errorJson(const std::string& message) {
  nlohmann::ordered_json j;
  j["error"] = message;
  j["data"] = nullptr;
  return j.dump();
}

}  // namespace

GtkWebView::GtkWebView(WebKitWebView* view) : view_(view) {
  // The view is shared with the widget tree, so this object keeps a reference of its own until the
  // destructor.
  g_object_ref(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(onUri), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  auto* ucm = webkit_web_view_get_user_content_manager(view_);
  auto* ctx = new ScriptMessageCtx{this, kDiagnosticsHandler};
  // The part after "::" limits the callback to messages of this one handler. The signal is
  // connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kDiagnosticsHandler).c_str(),
                        G_CALLBACK(onScriptMessage), ctx, freeCtx, GConnectFlags(0));
  // Registered for the world kWorldName alone: scripts in the page's own world do not see this
  // handler and have to go through the relay.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kDiagnosticsHandler,
                                                                         kWorldName);
}

GtkWebView::~GtkWebView() {
  // The view can outlive this object if someone else holds a reference, so its signals must stop
  // pointing here before the reference is given up.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

// Takes the lock that is held during delegate calls, so it waits for a call in progress on another
// thread. Once it has returned, the former delegate is not called again.
void GtkWebView::setDelegate(platform::WebViewDelegate* delegate) {
  std::lock_guard l(delegateMu_);
  delegate_ = delegate;
}

void GtkWebView::applySettings(const platform::WebViewSettings& s) {
  // The settings are captured by value because the lambda may run after the caller's object is
  // gone.
  runOnGtk([this, s] {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // An empty user agent means "leave it as it is", not "send none".
    if (!s.userAgent.empty()) webkit_settings_set_user_agent(settings, s.userAgent.c_str());
    webkit_settings_set_enable_javascript(settings, s.javascriptEnabled);
    webkit_settings_set_enable_developer_extras(settings, s.developerExtras);
    // Pages of file addresses never reach other files or other origins here,
    // whatever the caller asks for: the app serves everything over loopback.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings,
                                                             s.mediaPlaybackRequiresUserGesture);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Only true has an effect; with false the background keeps the colour it has.
    if (s.transparentBackground) {
      GdkRGBA transparent{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &transparent);
    }
  });
}

// Even with gestures enabled, handleDecidePolicy refuses the back or forward navigation that a
// swipe would start.
void GtkWebView::setBackForwardNavigationGestures(bool enabled) {
  runOnGtk([this, enabled] {
    webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view_), enabled);
  });
}

// May be called again with other names. Handlers add up while the scripts follow the latest list:
// after {a, b} and then {b, c}, WebKit has handlers for a, b and c, but the installed scripts are
// built for b and c.
void GtkWebView::registerScriptHandlers(const std::vector<std::string>& names,
                                        const std::string& allowedOrigin) {
  runOnGtk([this, names, allowedOrigin] {
    {
      // The lock ends with this block, because installScripts takes stateMu_ itself.
      std::lock_guard l(stateMu_);
      allowedOrigin_ = allowedOrigin;
      handlerNames_ = names;
    }
    auto* ucm = webkit_web_view_get_user_content_manager(view_);
    for (const auto& name : names) {
      // A second connection for the same name would deliver each of its messages twice.
      if (std::find(registered_.begin(), registered_.end(), name) != registered_.end()) continue;
      auto* ctx = new ScriptMessageCtx{this, name};
      std::string signal = "script-message-with-reply-received::" + name;
      g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(onScriptMessage), ctx, freeCtx,
                            GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name.c_str(),
                                                                             kWorldName);
      registered_.push_back(name);
    }
    installScripts();
  });
}

// Rebuilds both scripts from the stored origin and names. User scripts are injected when a
// document starts, so a change reaches the page with its next load.
void GtkWebView::installScripts() {
  auto* ucm = webkit_web_view_get_user_content_manager(view_);
  // Without the removal, each new registration would add another copy of both scripts to every
  // page.
  webkit_user_content_manager_remove_all_scripts(ucm);
  std::string origin, shim, relay;
  {
    std::lock_guard l(stateMu_);
    origin = allowedOrigin_;
    relay = relayScript(origin, handlerNames_);
    shim = pageShimScript(origin, handlerNames_);
  }
  // Tested after the removal on purpose: registering with an empty origin takes the installed
  // scripts away and puts nothing in their place.
  if (origin.empty()) return;
  // The relay runs in kWorldName, where the handlers can be reached, and the shim in the page's
  // own world, where the page can call it. Both start before the page's own scripts and only in
  // the top frame, so embedded frames get no bridge.
  WebKitUserScript* relayScriptObj = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorldName, nullptr, nullptr);
  WebKitUserScript* shimObj = webkit_user_script_new(
      shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relayScriptObj);
  webkit_user_content_manager_add_script(ucm, shimObj);
  // The content manager holds its own references, so the ones from creation are released here.
  webkit_user_script_unref(relayScriptObj);
  webkit_user_script_unref(shimObj);
}

// Checks the sender, then sends diagnostics and app calls their separate ways. Each path either
// answers the page or hands `answer` to the delegate, since the page's promise stays open until a
// reply is returned.
void GtkWebView::handleScriptMessage(const std::string& handler, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The delegate may keep this function and call it later. The page receives a JavaScript string
  // holding JSON text, not an object, and the value is built on the GTK thread because the script
  // context belongs there.
  auto answer = [pending](std::string text) {
    runOnGtk([pending, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
  // The address is read now, when the message arrives, because a navigation may have changed it
  // since the scripts were installed.
  std::string url = webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "";
  std::string origin;
  {
    std::lock_guard l(stateMu_);
    origin = allowedOrigin_;
  }
  // The relay already checks the page's origin; this holds even if a page
  // of another origin got hold of the isolated world somehow.
  if (origin.empty() || !urlIsOnOrigin(url, origin)) {
    ++refusedCalls;
    answer(errorJson("handler " + handler + " refused: the page is not the app's own"));
    return;
  }
  // Stays empty when the page sent something other than a string. An app handler then gets "[]",
  // and a diagnostics message is dropped as unparsable.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  if (handler == kDiagnosticsHandler) {
    // Answered before the message is looked at, so the page does not wait for the delegate and a
    // malformed report gets the same reply as a good one.
    answer("null");
    // With exceptions switched off, bad text gives a discarded value, which is not an object and
    // ends here.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard l(delegateMu_);
    if (!delegate_) return;
    std::string kind = j.value("kind", "");
    if (kind == "console") {
      platform::ConsoleMessage m;
      m.level = j.value("level", "log");
      m.message = j.value("message", "");
      delegate_->onConsoleMessage(m);
    } else if (kind == "loadError") {
      platform::LoadError e;
      e.url = j.value("url", "");
      // A fixed value, since no error code is taken from the report. mainFrame is false because
      // failures of the page itself come through handleLoadFailed.
      e.code = -1;
      e.description = "resource failed to load";
      e.mainFrame = false;
      delegate_->onLoadError(e);
    }
    return;
  }
  std::lock_guard l(delegateMu_);
  // Without a delegate the page gets an error at once instead of a promise that stays open.
  if (!delegate_) {
    ++refusedCalls;
    answer(errorJson("handler " + handler + " is not ready"));
    return;
  }
  ++deliveredCalls;
  delegate_->onScriptMessage(handler, text.empty() ? "[]" : text, url, answer);
}

bool GtkWebView::handleDecidePolicy(WebKitPolicyDecision* decision, int type) {
  // Response decisions, such as whether to show or download a reply, are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // Comes before the delegate is asked, so the delegate neither sees nor can allow a history
  // navigation.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
    // No history navigation in the app's own view (keyboard, gesture or
    // script alike): the page it would bring back is an old copy.
    ++refusedHistoryNavigations;
    webkit_policy_decision_ignore(decision);
    return true;
  }
  platform::NavigationRequest req;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  req.url = uri ? uri : "";
  req.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // WebKitGTK does not tell which frame a navigation targets; a request for a
  // new window has no target frame of this view.
  req.mainFrame = !req.newWindow;
  // The library reads this as "a link was activated": an anchor, clicked by
  // the user or by the page's script, or any navigation from a gesture.
  req.userGesture = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    webkit_navigation_action_is_user_gesture(action);
  // Without a delegate, navigation is allowed.
  platform::NavigationDecision d = platform::NavigationDecision::allow;
  {
    std::lock_guard l(delegateMu_);
    if (delegate_) d = delegate_->onNavigation(req);
  }
  if (d == platform::NavigationDecision::cancel) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return true;
}

// Removes the navigation items, tidies the separators and records what is left. The result tells
// onContextMenu whether there is still something to show.
bool GtkWebView::handleContextMenu(WebKitContextMenu* menu) {
  std::vector<int> kept;
  // Runs from the last item to the first so that a removal does not shift items still to be
  // visited. The index is unsigned: three items give 2, 1, 0, and an empty menu fails the test at
  // once.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (isNavigationItem(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  // Separators left at either end or next to each other by the removal.
  bool lastWasSeparator = true;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && lastWasSeparator) {
      webkit_context_menu_remove(menu, item);
      // The index stays, because the next item has moved into this position.
      continue;
    }
    lastWasSeparator = separator;
    ++i;
  }
  // The loop leaves no two separators in a row, so at most one can stand at the end and a single
  // removal is enough.
  if (guint n = webkit_context_menu_get_n_items(menu);
      n > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1))) {
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
  }
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i) {
    kept.push_back(int(webkit_context_menu_item_get_stock_action(webkit_context_menu_get_item_at_position(menu, i))));
  }
  {
    std::lock_guard l(stateMu_);
    lastContextMenu_ = kept;
    ++contextMenus_;
  }
  return !kept.empty();
}

// Count and items are read under one lock and so belong to the same menu. The count also tells a
// new menu from an earlier one with equal items.
std::pair<int, std::vector<int>> GtkWebView::lastContextMenu() {
  std::lock_guard l(stateMu_);
  return {contextMenus_, lastContextMenu_};
}

// Redirects and commits are not reported. WebKit sends the finished event after a failed load too,
// so onLoadStop can follow onLoadError.
void GtkWebView::handleLoadChanged(int event) {
  const char* uri = webkit_web_view_get_uri(view_);
  std::string url = uri ? uri : "";
  std::lock_guard l(delegateMu_);
  if (event == WEBKIT_LOAD_STARTED) {
    if (delegate_) delegate_->onLoadStart(url);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (delegate_) delegate_->onLoadStop(url);
    // Called after the delegate has been told, and with delegateMu_ still held.
    if (onLoadFinished) onLoadFinished(url);
  }
}

void GtkWebView::handleLoadFailed(const char* uri, GError* error) {
  platform::LoadError e;
  e.url = uri ? uri : "";
  e.code = error ? error->code : 0;
  e.description = error && error->message ? error->message : "";
  e.mainFrame = true;
  std::lock_guard l(delegateMu_);
  if (delegate_) delegate_->onLoadError(e);
}

void GtkWebView::handleUriChanged() {
  const char* uri = webkit_web_view_get_uri(view_);
  std::lock_guard l(stateMu_);
  // The copy lets currentUrl answer under the lock without touching the view, which belongs to the
  // GTK thread.
  currentUrl_ = uri ? uri : "";
}

void GtkWebView::setCookie(const std::string& origin, const std::string& name,
                           const std::string& value, platform::VoidCompletion done) {
  runOnGtk([this, origin, name, value, done = std::move(done)]() mutable {
    GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
    // An address can parse and still have no host, as about:blank does; then the parsed address
    // has to be freed before the failure is reported.
    if (!uri || !g_uri_get_host(uri)) {
      if (uri) g_uri_unref(uri);
      done(std::make_exception_ptr(platform::PlatformError("bad_origin", "not an origin: " + origin)));
      return;
    }
    // A maximum age of -1 makes it a session cookie, without an expiry date. The cookie copies the
    // host, so the parsed address can be freed right after.
    SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), g_uri_get_host(uri), "/", -1);
    g_uri_unref(uri);
    // HTTP-only keeps the value from the page's scripts; strict same-site keeps it off requests
    // started by other sites.
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    auto* session = webkit_web_view_get_network_session(view_);
    auto* manager = webkit_network_session_get_cookie_manager(session);
    // The C callback carries a single pointer, so the completion moves to the heap. The callback
    // takes it back into a unique_ptr, which frees it on success and failure alike.
    auto* boxed = new platform::VoidCompletion(std::move(done));
    webkit_cookie_manager_add_cookie(
        manager, cookie, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<platform::VoidCompletion> cb(static_cast<platform::VoidCompletion*>(data));
          GError* err = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &err)) {
            std::string msg = err ? err->message : "cookie not stored";
            g_clear_error(&err);
            (*cb)(std::make_exception_ptr(platform::PlatformError("cookie_failed", msg)));
            return;
          }
          (*cb)(nullptr);
        },
        boxed);
    soup_cookie_free(cookie);
  });
}

// Loading replaces the open page, so its unsaved edits are flushed first. The load starts after at
// most about kSaveGraceMs, whether or not the page answers.
void GtkWebView::loadUrl(const std::string& url) {
  runOnGtk([this, url] {
    savePendingEdits(kSaveGraceMs, [this, url] { webkit_web_view_load_uri(view_, url.c_str()); });
  });
}

void GtkWebView::reload() {
  runOnGtk([this] { savePendingEdits(kSaveGraceMs, [this] { webkit_web_view_reload(view_); }); });
}

void GtkWebView::savePendingEdits(int graceMs, std::function<void()> then) {
  const char* uri = webkit_web_view_get_uri(view_);
  // No page has been loaded yet, so there is nothing to flush and `then` runs before this call
  // returns.
  if (!uri || !*uri) {
    then();
    return;
  }
  // Whichever comes first, the page's answer or the end of the grace period,
  // runs `then`; the other finds it done. A page that is gone, hung or has no
  // editor answers at once or not at all, and never holds the caller longer.
  struct Wait {
    std::function<void()> then;
    void finish() {
      if (!then) return;
      // Moved out and cleared before the call, so a finish() that comes while `f` runs finds
      // nothing to do. The explicit nullptr is needed because a moved-from function is not
      // guaranteed to be empty.
      auto f = std::move(then);
      then = nullptr;
      f();
    }
  };
  auto wait = std::make_shared<Wait>(Wait{std::move(then)});
  // The timer is not cancelled when the page answers first. Its own shared_ptr keeps the Wait
  // alive until it fires, and finish() then returns at once.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(graceMs),
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Wait>*>(data))->finish();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Wait>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
  // WebKit waits for the promise of this function body, so the callback comes after flush() has
  // settled and not merely after it was called. The null world name means the page's own world,
  // where vellariApp is defined.
  webkit_web_view_call_async_javascript_function(
      view_,
      "const app = window.vellariApp;"
      "if (app && typeof app.flush === 'function') await app.flush();"
      "return true;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // Neither result nor error is looked at: a flush that fails still lets the caller go on.
        if (v) g_object_unref(v);
        g_clear_error(&err);
        (*w)->finish();
      },
      new std::shared_ptr<Wait>(wait));
}

std::string GtkWebView::currentUrl() {
  std::lock_guard l(stateMu_);
  return currentUrl_;
}

// Runs the script in the page's own world and passes on its result as JSON text: 2 + 3 arrives as
// 5, and a string arrives with its quotes.
void GtkWebView::evaluateJavascript(const std::string& script, platform::Completion<std::string> done) {
  runOnGtk([this, script, done = std::move(done)]() mutable {
    auto* boxed = new platform::Completion<std::string>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<platform::Completion<std::string>> cb(
              static_cast<platform::Completion<std::string>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          // No value means that the script threw or could not be run; WebKit's message goes into
          // the error.
          if (!v) {
            std::string msg = err ? err->message : "script failed";
            g_clear_error(&err);
            (*cb)(std::make_exception_ptr(platform::PlatformError("script_failed", msg)), {});
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          // A result without a JSON form, such as undefined, gives no text and is reported as
          // null.
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*cb)(nullptr, out);
        },
        boxed);
  });
}

}  // namespace vellari::host
