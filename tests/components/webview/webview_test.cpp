#include "components/webview/webview.h"

#include "support/deep_json.h"
#include "support/core/fake_platform.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <future>
#include <mutex>

namespace vellari {
namespace {

using platform::NavigationDecision;
using Target = WebviewNavigationAction::Target;

TEST(WebviewStartAddress, MatchesTheDocumentedExample) {
  WebviewSystemQuery q;
  q.locale = "zh";
  q.nativeOrigin = "http://127.0.0.1:50123";
  q.region = "cn";
  q.version = "1.4.2(37)";
  // Sizes are written with a fraction even when whole, so 1280 becomes "1280.0". The parentheses
  // of the version are percent-encoded too.
  q.w = 1280;
  EXPECT_EQ(buildWebviewStartAddress("http://127.0.0.1:50123", "/", q),
            "http://127.0.0.1:50123/?os=macos&locale=zh&nativeOrigin=http%3A%2F%2F127.0.0.1%3A50123"
            "&region=cn&version=1.4.2%2837%29&w=1280.0&safeAreaTop=0.0&safeAreaBottom=0.0");
}

TEST(WebviewStartAddress, EncodesFormStyleAndWritesEmptyValuesAsBareKeys) {
  // Form style: a space becomes "+", so a real "+" has to become "%2B". The letter é is encoded as
  // its two UTF-8 bytes, C3 and A9, while "~", "-", "." and "_" stay as they are.
  EXPECT_EQ(formEncodeComponent("a b+c/é~-._"), "a+b%2Bc%2F%C3%A9~-._");
  WebviewSystemQuery q;
  // A missing locale and an empty region are written alike, as the key alone without "=".
  q.locale = std::nullopt;
  q.nativeOrigin = "http://127.0.0.1:1";
  q.region = "";
  q.version = "1.0 beta(2)";
  q.w = 999.5;
  q.safeAreaTop = 12.25;
  EXPECT_EQ(buildWebviewSystemQueryString(q),
            "os=macos&locale&nativeOrigin=http%3A%2F%2F127.0.0.1%3A1&region&version=1.0+beta%282%29"
            "&w=999.5&safeAreaTop=12.25&safeAreaBottom=0.0");
  // A path without its leading "/" gets one.
  EXPECT_EQ(buildWebviewStartAddress("http://h:1", "home", q).rfind("http://h:1/home?os=macos", 0), 0u);
}

TEST(WebviewUserAgent, SystemVersionRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"14.4.1", "14_4_1"},
      {"15", "15_0"},
      {"Version 13.6 (Build 22G120)", "13_6"},
      {"10_15_7", "10_15_7"},
      {"1.2.3.4", "1_2_3"},
      {"Debian GNU/Linux 12 (bookworm)", "12_0"},
      {"", "15_5"},
      {"no digits here", "15_5"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(userAgentSystemVersion(text), want) << text;
  EXPECT_EQ(buildPlatformUserAgent("14.4.1"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.5 Safari/605.1.15");
}

TEST(WebviewNavigation, PolicyTable) {
  const std::vector<std::string> origins{"http://127.0.0.1:5000"};
  struct Case {
    const char* name;
    WebviewNavigationAction action;
    NavigationDecision decision;
    bool opens;
  };
  // Main-frame loads and anything that is not a link go ahead. Other links to http or https are
  // cancelled and handed to the system, except those to the own origin, which are cancelled and
  // opened nowhere, as is the app's own scheme. A mailto link is left to the view.
  const Case cases[] = {
      {"main frame, any address", {"https://example.com/", true, Target::mainFrame, true}, NavigationDecision::allow, false},
      {"main frame, no target", {"https://example.com/", true, Target::absent, true}, NavigationDecision::allow, false},
      {"not a link", {"https://example.com/", false, Target::absent, false}, NavigationDecision::allow, false},
      {"new-window link to https", {"https://example.com/x", false, Target::absent, true}, NavigationDecision::cancel, true},
      {"new-window link to http", {"http://example.com/", false, Target::absent, true}, NavigationDecision::cancel, true},
      {"link to own origin", {"http://127.0.0.1:5000/page", false, Target::absent, true}, NavigationDecision::cancel, false},
      {"link to app scheme", {"vellari://callback?x=1", false, Target::absent, true}, NavigationDecision::cancel, false},
      {"link to mailto", {"mailto:a@b.c", false, Target::absent, true}, NavigationDecision::allow, false},
      {"subframe link to https", {"https://example.com/", false, Target::subframe, true}, NavigationDecision::cancel, true},
  };
  for (const auto& c : cases) {
    auto out = decideWebviewNavigation(c.action, origins);
    EXPECT_EQ(out.decision, c.decision) << c.name;
    EXPECT_EQ(out.openExternally.has_value(), c.opens) << c.name;
    // The address is handed over unchanged.
    if (c.opens) EXPECT_EQ(*out.openExternally, c.action.url) << c.name;
  }
  // Without a running server, the own origin is just another http address.
  auto out = decideWebviewNavigation({"http://127.0.0.1:5000/", false, Target::absent, true}, {});
  // With an empty origin list, the address that was merely cancelled in the table is now also
  // opened outside.
  EXPECT_EQ(out.decision, NavigationDecision::cancel);
  EXPECT_TRUE(out.openExternally.has_value());
}

TEST(WebviewNavigation, PlatformRequestsMapToActions) {
  auto newWindow = navigationActionFrom({"https://x/", true, true, true});
  // Both requests carry the same first two values, yet this one does not count as a main-frame
  // load: a new window has no target frame, and the policy must see it as such.
  EXPECT_FALSE(newWindow.isForMainFrame);
  EXPECT_EQ(newWindow.targetFrame, Target::absent);
  EXPECT_TRUE(newWindow.linkActivated);
  auto main = navigationActionFrom({"https://x/", true, false, false});
  EXPECT_TRUE(main.isForMainFrame);
  EXPECT_EQ(main.targetFrame, Target::mainFrame);
}

TEST(WebviewLoadError, ResourceKinds) {
  // The main-frame flag comes before the path: the same image cache path gives "main_frame" or
  // "image_cache" depending on it.
  EXPECT_EQ(webviewResourceKind(true, "/_vellari_imagecache"), "main_frame");
  EXPECT_EQ(webviewResourceKind(false, "/_vellari_imagecache"), "image_cache");
  EXPECT_EQ(webviewResourceKind(false, "/_vellari_pagelocalfile"), "page_local_file");
  EXPECT_EQ(webviewResourceKind(false, "/img.png"), "subresource");
  EXPECT_EQ(webviewErrorTypeName(302), "CANCELLED");
  // A code without a name of its own still gets a usable text.
  EXPECT_EQ(webviewErrorTypeName(12345), "UNKNOWN");
}

// A platform web view that records what the library asks of it.
class RecordingWebView : public platform::WebView {
 public:
  void setDelegate(platform::WebViewDelegate* d) override {
    // The lock lets the library call from another thread than the test's.
    std::lock_guard l(mu);
    delegate = d;
    // A null delegate is recorded under its own name, so that setting and clearing can be told
    // apart in `calls`.
    calls.push_back(d ? "setDelegate" : "clearDelegate");
  }
  void applySettings(const platform::WebViewSettings& s) override {
    std::lock_guard l(mu);
    settings = s;
    calls.push_back("applySettings");
  }
  void registerScriptHandlers(const std::vector<std::string>& n, const std::string& origin) override {
    std::lock_guard l(mu);
    names = n;
    allowedOrigin = origin;
    calls.push_back("registerScriptHandlers");
  }
  void setCookie(const std::string& origin, const std::string& name, const std::string& value,
                 platform::VoidCompletion done) override {
    {
      std::lock_guard l(mu);
      cookie = origin + " " + name + "=" + value;
      calls.push_back("setCookie");
    }
    // Called after the lock is released: a completion that goes on to call this view, for instance
    // to load a page, would otherwise block for good on the non-recursive mutex.
    done(nullptr);
  }
  void loadUrl(const std::string& url) override {
    std::lock_guard l(mu);
    loads.push_back(url);
    calls.push_back("loadUrl");
  }
  void reload() override {}
  std::string currentUrl() override { return loads.empty() ? "" : loads.back(); }
  void evaluateJavascript(const std::string&, platform::Completion<std::string> done) override {
    // Answers at once with the JSON text for null; no script is run.
    done(nullptr, "null");
  }

  std::mutex mu;
  // Not owned. It is valid only until the Webview clears it in dispose().
  platform::WebViewDelegate* delegate = nullptr;
  platform::WebViewSettings settings;
  // `calls` keeps the order across all methods, which the separate fields cannot show.
  std::vector<std::string> names, loads, calls;
  std::string allowedOrigin, cookie;
};

class WebviewStateTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    view = std::make_shared<RecordingWebView>();
    // The recording view has to be in place before a test creates its Webview, which finds it
    // through the platform.
    platform::current().webView = view;
    env.ensureServerStarted = [this]() -> Task<std::string> {
      ++serverStarts;
      co_return std::string("http://127.0.0.1:50123");
    };
    env.serverOrigin = [] { return std::optional<std::string>("http://127.0.0.1:50123"); };
    env.sessionCookie = [] { return std::make_pair(std::string("vellari_session"), std::string("s3cret")); };
    env.registerCommands = [this] { ++registrations; };
    env.dispatch = [this](std::string handler, Json args) -> Task<Json> {
      // Handler and arguments are joined into one string, so a test can compare a whole call, key
      // order included.
      dispatched.push_back(handler + " " + args.dump());
      // "b" comes before "a" on purpose: a reply whose keys were sorted on the way would be
      // noticed.
      co_return Json{{"error", nullptr}, {"data", {{"b", 1}, {"a", 2}}}};
    };
    env.systemQuery = []() -> Task<WebviewSystemQuery> {
      WebviewSystemQuery q;
      q.locale = "en";
      q.region = "us";
      q.version = "1.2.3(45)";
      q.w = 1000;
      co_return q;
    };
    // Only records the address; nothing is opened.
    env.openExternally = [this](std::string url) { opened.push_back(url); };
  }

  std::shared_ptr<RecordingWebView> view;
  WebviewEnvironment env;
  int serverStarts = 0;
  int registrations = 0;
  std::vector<std::string> dispatched, opened;
};

TEST_F(WebviewStateTest, BuildsOnceAndPreparesTheViewBeforeTheFirstLoad) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  auto first = test::run([webview] { return webview->build(); });
  // The second build returns the address of the first. The server start count, the single load and
  // the call list below show that no step was repeated.
  auto second = test::run([webview] { return webview->build(); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(serverStarts, 1);
  EXPECT_EQ(first,
            "http://127.0.0.1:50123/?os=macos&locale=en&nativeOrigin=http%3A%2F%2F127.0.0.1%3A50123"
            "&region=us&version=1.2.3%2845%29&w=1000.0&safeAreaTop=0.0&safeAreaBottom=0.0");
  // The key joins the name given to the constructor and the address, so a different address gives
  // a different key.
  EXPECT_EQ(webview->viewKey(), "webview|" + first);
  EXPECT_EQ(view->loads, std::vector<std::string>{first});
  // Settings, handlers and the session cookie are in place before the load.
  EXPECT_EQ(view->calls, (std::vector<std::string>{"applySettings", "setDelegate", "registerScriptHandlers",
                                                   "setCookie", "loadUrl"}));
  // Script handlers are limited to the server's origin, without path or query, and the cookie is
  // set for that same origin.
  EXPECT_EQ(view->allowedOrigin, "http://127.0.0.1:50123");
  EXPECT_EQ(view->cookie, "http://127.0.0.1:50123 vellari_session=s3cret");
  EXPECT_EQ(view->names.size(), 10u);
  EXPECT_EQ(registrations, 1);
  EXPECT_FALSE(view->settings.allowFileAccessFromFileUrls);
  EXPECT_FALSE(view->settings.allowUniversalAccessFromFileUrls);
  EXPECT_EQ(view->settings.userAgent.rfind("Mozilla/5.0 (Macintosh; Intel Mac OS X 12_0)", 0), 0u);
  // Disposing must take the delegate back, because the view may outlive the Webview and would be
  // left with a dangling pointer.
  webview->dispose();
  EXPECT_EQ(view->delegate, nullptr);
}

TEST_F(WebviewStateTest, AFailedServerStartLeavesTheAreaEmptyUntilRebuilt) {
  env.ensureServerStarted = []() -> Task<std::string> {
    throw std::runtime_error("bind failed");
    // Never reached, but it makes the lambda a coroutine: the exception then travels inside the
    // Task and comes out where it is awaited, as with a real failed start.
    co_return std::string();
  };
  auto webview = std::make_shared<Webview>("/", "webview", env);
  // Two rounds, because a failed build must not be remembered as done: the second tries again and
  // reports the failure again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(test::run([webview] { return webview->build(); }), std::runtime_error);
  }
  EXPECT_TRUE(view->loads.empty());
  EXPECT_FALSE(webview->startAddress().has_value());
}

TEST_F(WebviewStateTest, HandlerCallsReachTheDispatcherOnlyFromTheOwnOrigin) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  test::run([webview] { return webview->build(); });
  // A fragment in the page address, even one with slashes, does not change its origin.
  auto withFragment = test::run([webview] {
    return webview->handleScriptMessage("execPageActions", "[]", "http://127.0.0.1:50123/#/page/1");
  });
  EXPECT_EQ(Json::parse(withFragment)["error"], nullptr);
  // Forgets the call with the fragment, so the counts below start from zero.
  dispatched.clear();
  auto own = test::run([webview] {
    return webview->handleScriptMessage("execPageActions", R"([{"action":"queryFolderPage","z":1,"a":2}])",
                                        "http://127.0.0.1:50123/?os=macos");
  });
  // The reply's key order survives.
  EXPECT_EQ(own, R"({"error":null,"data":{"b":1,"a":2}})");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0], R"(execPageActions [{"action":"queryFolderPage","z":1,"a":2}])");

  // Each address differs from the own origin in one respect: the port, the host name or the
  // scheme, no origin at all, the origin quoted inside a query, or the origin as the mere
  // beginning of a longer host. The last would pass a simple prefix comparison.
  for (const char* url : {"http://127.0.0.1:50124/", "http://localhost:50123/", "https://127.0.0.1:50123/",
                          "about:blank", "", "http://evil.example/?http://127.0.0.1:50123/",
                          "http://127.0.0.1:50123.evil.example/"}) {
    auto reply = Json::parse(test::run([webview, url] {
      return webview->handleScriptMessage("execPageActions", R"([{"action":"deletePage","id":"x"}])", url);
    }));
    // A refusal still has the form of a normal reply, with both keys present, so the page can read
    // it like any other.
    EXPECT_TRUE(reply["error"].is_string()) << url;
    EXPECT_TRUE(reply["data"].is_null()) << url;
  }
  // Still the single call from before the loop: none of the refused ones got through.
  EXPECT_EQ(dispatched.size(), 1u);
}

TEST_F(WebviewStateTest, ArgumentsNestedTooDeepAreRefusedBeforeTheDispatch) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  test::run([webview] { return webview->build(); });
  auto send = [webview](std::string text) {
    return test::run([webview, text] {
      return webview->handleScriptMessage("execSyncActions", text, "http://127.0.0.1:50123/");
    });
  };
  dispatched.clear();
  // 513 is one level above the limit. 70000 is deep enough to strain code that recurses once per
  // level, which is why the check has to come before such code runs.
  for (int levels : {513, 70000}) {
    // The outer array and the object make two levels, so the nested part supplies the rest: 511
    // for a total of 513. The 600 brackets inside the string come first and must not confuse the
    // count.
    std::string text = R"([{"action":"runSync","x":")" + std::string(600, '[') + R"(","c":)" +
                       test::deepArrayText(levels - 2) + "}]";
    EXPECT_EQ(send(text), R"({"error":"Invalid call: the arguments nest deeper than 512 levels","data":null})");
  }
  EXPECT_TRUE(dispatched.empty());
  // Text that is not JSON reaches the group as a call without arguments.
  send(R"([{"action":)");
  // Brackets inside texts do not count.
  send(R"([{"action":"runSync","x":")" + std::string(600, '[') + R"("}])");
  // Exactly two calls arrive: the unreadable text as an empty list, and the one whose 600 brackets
  // are only text, unchanged.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"execSyncActions []",
                                                 R"(execSyncActions [{"action":"runSync","x":")" +
                                                     std::string(600, '[') + R"("}])"}));
}

TEST_F(WebviewStateTest, ReplyComesBackThroughTheDelegateFromAnyThread) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  test::run([webview] { return webview->build(); });
  // The reply may arrive on another thread and after onScriptMessage has returned, so the test
  // waits on a promise.
  std::promise<std::string> reply;
  std::thread platformThread([&] {
    // Goes through the pointer that build() gave to the view, the way a platform view would
    // deliver a message.
    view->delegate->onScriptMessage("execUserActions", R"([{"action":"getCurUid"}])",
                                    "http://127.0.0.1:50123/", [&](std::string r) { reply.set_value(r); });
  });
  // The thread is done before the view and the promise it refers to can go away; the reply itself
  // may still be on its way.
  platformThread.join();
  EXPECT_EQ(reply.get_future().get(), R"({"error":null,"data":{"b":1,"a":2}})");
}

TEST_F(WebviewStateTest, NavigationOpensOutsideAddressesWithTheSystemHandler) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  test::run([webview] { return webview->build(); });
  // Three cases in turn: a new window to an outside address is cancelled and opened by the system,
  // one to the own origin is only cancelled, and a main-frame load goes ahead.
  EXPECT_EQ(webview->onNavigation({"https://example.com/doc", true, true, true}), NavigationDecision::cancel);
  EXPECT_EQ(webview->onNavigation({"http://127.0.0.1:50123/x", true, true, true}), NavigationDecision::cancel);
  EXPECT_EQ(webview->onNavigation({"https://example.com/", true, false, false}), NavigationDecision::allow);
  test::run([]() -> Task<void> { co_return; });  // let the posted open run
  // The single entry shows that neither the own origin nor the main-frame load was handed on.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/doc"});
}

TEST_F(WebviewStateTest, ConsoleErrorsMarkedForTheLogReachCrashReporting) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  // A message is reported only if it has both the level "error" and the mark in its text. The next
  // two each lack one of these.
  webview->onConsoleMessage({"error", "[LogError] save failed", "", 0});
  webview->onConsoleMessage({"warning", "[LogError] not an error", "", 0});
  webview->onConsoleMessage({"error", "plain error", "", 0});
  // Gives posted work a turn, so that the count below would also catch a report too many.
  test::run([]() -> Task<void> { co_return; });
  auto events = test::fakePlatform().crashReporter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[LogError] save failed");
}

TEST_F(WebviewStateTest, LoadFailuresAreReportedByKind) {
  auto webview = std::make_shared<Webview>("/", "webview", env);
  // A failure at a foreign address is not reported, which is why three calls leave two events.
  webview->reportLoadError({"https://cdn.example.com/a.png", -1, "failed", false});
  webview->reportLoadError({"http://127.0.0.1:50123/_vellari_imagecache?_raw_url=x", -1, "failed", false});
  webview->reportLoadError({"http://127.0.0.1:50123/?os=macos", 300, "refused", true});
  auto events = test::fakePlatform().crashReporter->events();
  ASSERT_EQ(events.size(), 2u);
  // The level follows the weight of the failure: a warning for a part of the page, an error when
  // the page itself did not load.
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].tags["webview.resource_kind"], "image_cache");
  EXPECT_EQ(events[0].tags["webview.is_main_frame"], "false");
  EXPECT_EQ(events[1].level, "error");
  EXPECT_EQ(events[1].tags["webview.resource_kind"], "main_frame");
  EXPECT_EQ(events[1].tags["webview.error_type"], "TRANSPORT");
  // The fingerprint holds the error type and the resource kind but not the address, so failures
  // that differ only in their query share one group.
  EXPECT_EQ(events[1].fingerprint,
            (std::vector<std::string>{"webview-resource-load-error", "TRANSPORT", "main_frame"}));
  auto diag = events[1].contexts["diagnostics"];
  // The origin comes from the environment's serverOrigin; this test never calls build().
  EXPECT_EQ(diag["localServerOrigin"], "http://127.0.0.1:50123");
  EXPECT_EQ(diag["resourceKind"], "main_frame");
}

}  // namespace
}  // namespace vellari
