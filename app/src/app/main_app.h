// The root view. There is no widget tree here: the root's job is to own the
// home page and its web view, to build them anew (reloading the web
// application) whenever appRefreshTickProvider changes, to start the sync
// state after the first load, and to check for remote changes when the app
// comes back to the foreground.
#pragma once

#include "components/webview/webview.h"
#include "pages/home/home.h"
#include "runtime/sync_state_port.h"

#include <functional>
#include <memory>
#include <string>

namespace vellari {

struct MainAppOptions {
  WebviewEnvironment webviewEnv = defaultWebviewEnvironment();
  // The sync state holder of the root scope; may be null.
  std::shared_ptr<SyncStatePort> syncState;
  std::shared_ptr<SyncRemotePort> syncRemote;
  // Checks the storage target for newer data ("resume"); may be empty.
  std::function<void(std::string reason)> checkRemoteUpdate;
};

// Used on the app loop only.
class MainApp : public std::enable_shared_from_this<MainApp> {
 public:
  explicit MainApp(MainAppOptions options);
  ~MainApp();
  MainApp(const MainApp&) = delete;
  MainApp& operator=(const MainApp&) = delete;

  // initState and the first build.
  void start();
  // dispose: stops listening and drops the home page.
  void dispose();

  // Window events, delivered on the app loop.
  void onWindowFocus();
  void onWindowBlur();

  // The current home page (replaced at every rebuild).
  DesktopHomePage* home() const { return home_.get(); }
  // The tick value the current tree was built for.
  int builtForTick() const { return builtForTick_; }
  int buildCount() const { return buildCount_; }

 private:
  void rebuild(int tick);

  MainAppOptions options_;
  std::unique_ptr<DesktopHomePage> home_;
  int tickSubscription_ = 0;
  int builtForTick_ = -1;
  int buildCount_ = 0;
  bool firstLoadSeen_ = false;
  bool blurred_ = false;
  bool disposed_ = false;
};

}  // namespace vellari
