/*
 * Tests the root object of the app against a recording web view and a counting sync port, with no
 * real server or browser. SetUp installs the view in the platform and fills MainAppOptions with
 * stubs. Each test then starts a MainApp on the app loop, waits for the first load, and drives it
 * through the refresh tick, load-stop events or window focus. The app does its work on the loop,
 * so tests wait for a count to be reached and drain the loop before checking that nothing more
 * happened.
 */
#include "app/main_app.h"
#include "runtime/app_loop.h"

#include "providers/app_refresh_provider.h"
#include "support/test_env.h"

#include <mutex>

namespace vellari {
namespace {

// Records the delegate, loaded addresses and handler origins under one mutex, because calls can
// come from the app loop while the test thread reads. No page is loaded, so no load-stop event
// arrives unless a test calls the delegate itself.
class CountingWebView : public platform::WebView {
 public:
  void setDelegate(platform::WebViewDelegate* d) override {
    std::lock_guard l(mu);
    delegate = d;
  }
  void applySettings(const platform::WebViewSettings&) override {}
  void registerScriptHandlers(const std::vector<std::string>&, const std::string& origin) override {
    std::lock_guard l(mu);
    origins.push_back(origin);
  }
  void setCookie(const std::string&, const std::string&, const std::string&, platform::VoidCompletion done) override {
    // Completing inside the call lets a caller that waits for the cookie go on to its load without
    // a real cookie store.
    done(nullptr);
  }
  void loadUrl(const std::string& url) override {
    std::lock_guard l(mu);
    loads.push_back(url);
  }
  void reload() override {}
  std::string currentUrl() override { return {}; }
  void evaluateJavascript(const std::string&, platform::Completion<std::string> done) override { done(nullptr, ""); }

  std::mutex mu;
  platform::WebViewDelegate* delegate = nullptr;
  std::vector<std::string> loads, origins;
};

// Counts init() calls; the other operations finish at once without effect, so a test sees just
// when sync was started.
class FakeSync : public SyncStatePort {
 public:
  Task<void> init() override {
    ++inits;
    co_return;
  }
  void reset() override {}
  Task<void> runSync(std::optional<std::string>, bool) override { co_return; }
  Task<void> runSyncQueue(std::optional<std::int64_t>) override { co_return; }
  Json stateMap() const override { return Json::object(); }
  int inits = 0;
};

class MainAppTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    // The tick is process-wide. Starting from 0 makes builtForTick() exactly 1 after a single
    // increment, and TearDown restores it for later tests.
    appRefreshTickProvider().set(0);
    view = std::make_shared<CountingWebView>();
    // The view has to be in place before a test starts MainApp, which takes it from the platform.
    platform::current().webView = view;
    options.webviewEnv.ensureServerStarted = [this]() -> Task<std::string> {
      ++serverStarts;
      co_return std::string("http://127.0.0.1:41000");
    };
    // This must match the origin that ensureServerStarted returns, since the tests compare
    // registered origins and addresses with that one value.
    options.webviewEnv.serverOrigin = [] { return std::optional<std::string>("http://127.0.0.1:41000"); };
    options.webviewEnv.sessionCookie = [] { return std::make_pair(std::string(), std::string()); };
    options.webviewEnv.dispatch = [](std::string, Json) -> Task<Json> { co_return Json::object(); };
    options.webviewEnv.systemQuery = []() -> Task<WebviewSystemQuery> { co_return WebviewSystemQuery{}; };
    options.webviewEnv.openExternally = [](std::string) {};
    options.syncState = sync;
    options.checkRemoteUpdate = [this](std::string reason) { checks.push_back(reason); };
  }
  void TearDown() override {
    appRefreshTickProvider().set(0);
    test::AppTest::TearDown();
  }
  // Waits until `condition` holds (checked on the app loop).
  void waitFor(std::function<bool()> condition) { test::run([condition] { return test::waitUntil(condition); }); }
  std::size_t loads() {
    std::lock_guard l(view->mu);
    return view->loads.size();
  }
  // Runs what is queued on the loop now, and what that queues in turn a few
  // levels deep: each round trip goes behind the work posted before it.
  void drain() {
    for (int i = 0; i < 5; ++i) test::run([]() -> Task<void> { co_return; });
  }

  std::shared_ptr<CountingWebView> view;
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
  MainAppOptions options;
  int serverStarts = 0;
  std::vector<std::string> checks;
};

TEST_F(MainAppTest, ANewTickRebuildsTheViewAndReloadsOnTheSameOrigin) {
  auto app = std::make_shared<MainApp>(options);
  test::run([app]() -> Task<void> {
    app->start();
    co_return;
  });
  // The first load must be seen before the tick moves, or the two builds could not be told apart.
  waitFor([this] { return loads() == 1; });
  test::run([]() -> Task<void> {
    appRefreshTickProvider().increment();
    co_return;
  });
  waitFor([this] { return loads() == 2; });
  // Draining gives a surplus third load time to show up before the exact counts are checked.
  drain();
  EXPECT_EQ(app->buildCount(), 2);
  EXPECT_EQ(app->builtForTick(), 1);
  ASSERT_EQ(view->loads.size(), 2u);
  EXPECT_EQ(view->loads[0], view->loads[1]);
  // One entry per build: the script handlers are registered again for the rebuilt page, with an
  // unchanged origin.
  EXPECT_EQ(view->origins, (std::vector<std::string>{"http://127.0.0.1:41000", "http://127.0.0.1:41000"}));
  // The platform view talks to the new page's web view only.
  EXPECT_EQ(view->delegate, app->home()->webview().get());
  test::run([app]() -> Task<void> {
    app->dispose();
    co_return;
  });
  // Disposal must detach the delegate, because the platform view outlives the page and would be
  // left with a dangling raw pointer.
  EXPECT_EQ(view->delegate, nullptr);
}

TEST_F(MainAppTest, SyncStartsOnceAfterTheFirstLoadAndResumeChecksTheTarget) {
  auto app = std::make_shared<MainApp>(options);
  test::run([app]() -> Task<void> {
    app->start();
    co_return;
  });
  waitFor([this] { return loads() == 1; });
  // Asking for the address is not enough to start sync. The drain gives an early init() the chance
  // to show before zero is checked.
  drain();
  EXPECT_EQ(sync->inits, 0);
  view->delegate->onLoadStop("http://127.0.0.1:41000/");
  waitFor([this] { return sync->inits == 1; });
  // A second load-stop, as after a reload, must not start sync again.
  view->delegate->onLoadStop("http://127.0.0.1:41000/");
  drain();
  EXPECT_EQ(sync->inits, 1);
  test::run([app]() -> Task<void> {
    app->onWindowFocus();  // focus without a blur first: not a resume
    app->onWindowBlur();
    app->onWindowFocus();
    co_return;
  });
  // Of the two focus events, the one that follows a blur counts, so there is a single check with
  // the reason "resume".
  EXPECT_EQ(checks, std::vector<std::string>{"resume"});
  test::run([app]() -> Task<void> {
    app->dispose();
    co_return;
  });
}

}  // namespace
}  // namespace vellari
