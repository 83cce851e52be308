#include "app/main_app.h"

#include "components/webview/commands/commands.h"
#include "providers/app_refresh_provider.h"
#include "runtime/app_loop.h"
#include "utils/log.h"

namespace vellari {

namespace {

// Detached work takes its inputs by value: a coroutine lambda's captures
// would die with the temporary closure before the body runs.
Task<void> initSyncState(std::shared_ptr<SyncStatePort> sync) { co_await sync->init(); }

Task<void> buildWebview(std::shared_ptr<Webview> webview) {
  try {
    co_await webview->build();
  } catch (...) {
    // The loopback server logs its own failure; the area stays empty.
    loger().info("web view not shown: its start address failed");
  }
}

}  // namespace

MainApp::MainApp(MainAppOptions options) : options_(std::move(options)) {}

MainApp::~MainApp() { dispose(); }

void MainApp::start() {
  std::weak_ptr<MainApp> weak = weak_from_this();
  tickSubscription_ = appRefreshTickProvider().subscribe([weak](int tick) {
    if (auto self = weak.lock()) self->rebuild(tick);
  });
  rebuild(appRefreshTickProvider().value());
}

void MainApp::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (tickSubscription_) appRefreshTickProvider().unsubscribe(tickSubscription_);
  tickSubscription_ = 0;
  home_.reset();
}

void MainApp::rebuild(int tick) {
  if (disposed_ || tick == builtForTick_) return;
  builtForTick_ = tick;
  ++buildCount_;
  // A new tick replaces the whole tree: the old page's view stops talking to
  // us before the new one registers its handlers and loads the app again.
  home_.reset();
  WebviewEnvironment env = options_.webviewEnv;
  auto syncState = options_.syncState;
  auto syncRemote = options_.syncRemote;
  env.registerCommands = [syncState, syncRemote] {
    CommandContext context;
    context.syncState = syncState;
    context.syncRemote = syncRemote;
    registerCommand(context);
  };
  home_ = std::make_unique<DesktopHomePage>(std::move(env));
  std::weak_ptr<MainApp> weak = weak_from_this();
  home_->webview()->onLoadFinished = [weak](const std::string&) {
    auto self = weak.lock();
    if (!self || self->firstLoadSeen_) return;
    // The sync state starts once, after the first frame of the first page.
    self->firstLoadSeen_ = true;
    if (auto sync = self->options_.syncState) {
      spawn(initSyncState(sync));
    }
  };
  spawn(buildWebview(home_->webview()));
}

void MainApp::onWindowFocus() {
  if (home_) home_->onWindowFocus();
  // Coming back to the foreground counts as the app's resume.
  if (blurred_ && options_.checkRemoteUpdate) options_.checkRemoteUpdate("resume");
  blurred_ = false;
}

void MainApp::onWindowBlur() { blurred_ = true; }

}  // namespace vellari
