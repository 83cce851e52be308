// The library's entry routine: start-up, then the root view.
#include "vellari/platform/entry.h"

#include "app/main_app.h"
#include "app/sync_engine.h"
#include "components/webview/utils/utils.h"
#include "constants/app_constants.h"
#include "i18n/strings.h"
#include "plugins/all_channels.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"
#include "runtime/async.h"
#include "runtime/await_platform.h"
#include "services/database/database.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <dlfcn.h>

#include <filesystem>
#include <iostream>

namespace vellari {

namespace {

using namespace std::chrono_literals;

platform::Size toSize(WindowSize s) { return platform::Size{s.width, s.height}; }

// Stores the window size 1 s after the last resize.
Debouncer<platform::Size>& windowSizeDebouncer() {
  static auto* d = new Debouncer<platform::Size>(1s, toSize(initialWindowSize));
  return *d;
}

std::shared_ptr<MainApp>& rootView() {
  static auto* root = new std::shared_ptr<MainApp>();
  return *root;
}

// Window events arrive on the platform's thread; everything they touch
// lives on the app loop. One listener for the whole process, never removed.
class AppWindowListener final : public platform::WindowListener {
 public:
  void onWindowResize() override {
    postToLoop([] {
      auto wm = platform::current().windowManager;
      if (wm) windowSizeDebouncer().setValue(wm->getSize());
    });
  }
  void onWindowFocus() override {
    postToLoop([] {
      if (auto root = rootView()) root->onWindowFocus();
    });
  }
  void onWindowBlur() override {
    postToLoop([] {
      if (auto root = rootView()) root->onWindowBlur();
    });
  }
};

// The packaged web application: beside the library in a build tree, else
// the installed copy; VELLARI_WEBAPP_DIR overrides both.
void locateWebApp() {
  if (const char* dir = std::getenv("VELLARI_WEBAPP_DIR"); dir && *dir) {
    setWebAppDistDirectory(dir);
    return;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&locateWebApp), &info) && info.dli_fname) {
    std::error_code ec;
    auto libDir = std::filesystem::canonical(info.dli_fname, ec).parent_path();
    for (auto candidate : {libDir / "assets" / "dist", libDir / ".." / "share" / "vellari" / "assets" / "dist"}) {
      if (std::filesystem::exists(candidate / "index.html", ec)) {
        setWebAppDistDirectory(std::filesystem::weakly_canonical(candidate, ec).string());
        return;
      }
    }
  }
}

platform::CloudSdkOptions cloudSdkOptions() {
  // Deployment settings of the project's cloud-services app.
  platform::CloudSdkOptions o;
  o.apiKey = "AIzaVellariDesktopPlaceholderKey0000000";
  o.messagingSenderId = "104729384756";
  o.appId = "1:" + o.messagingSenderId + ":ios:5f3c9a7e1b2d4c6e8a0f12";
  o.projectId = "vellari-q8w4z";
  o.storageBucket = "vellari-q8w4z.appspot.com";
  o.bundleId = "com.brightquarry.pembrik";
  return o;
}

Task<void> startLocale() {
  auto stored = co_await getAppLocale();
  auto& settings = LocaleSettings::instance();
  if (!stored) {
    AppLocale chosen = settings.useDeviceLocale();
    std::string code(languageCode(chosen));
    spawn(setAppLocale(code));
  } else {
    settings.setLocale(*stored == "zh" ? AppLocale::zh : AppLocale::en);
  }
}

std::shared_ptr<MainApp> makeRootView() {
  // Every storage provider is known to channel resolution before the sync
  // state can resolve a channel.
  registerStorageChannels();
  MainAppOptions options;
  attachSyncEngine(options);
  return std::make_shared<MainApp>(std::move(options));
}

}  // namespace

Task<void> appMain() {
  initLoger();
  co_await startLocale();

  auto wm = platform::current().windowManager;
  if (wm) {
    co_await awaitPlatformVoid([&](platform::VoidCompletion done) { wm->ensureInitialized(std::move(done)); });
  }
  if (auto sdk = platform::current().cloudSdk) {
    co_await awaitPlatformVoid(
        [&](platform::VoidCompletion done) { sdk->initializeApp(cloudSdkOptions(), std::move(done)); });
  }

  auto stored = co_await getWindowSize();
  platform::WindowOptions options;
  options.size = stored ? platform::Size{stored->width, stored->height} : toSize(initialWindowSize);
  options.minimumSize = toSize(initialWindowSize);
  options.center = false;
  options.transparentBackground = true;
  options.skipTaskbar = false;
  options.titleBarHidden = true;
  options.windowButtonsVisible = false;

  windowSizeDebouncer().listen([](const platform::Size& size) {
    spawn(updateWindowSize(WindowSizeValue{size.width, size.height}));
  });
  static AppWindowListener listener;
  if (wm) {
    wm->addListener(&listener);
    // Not awaited: the database and crash reporting start meanwhile.
    wm->waitUntilReadyToShow(options, [wm](std::exception_ptr e) {
      if (e) return;
      wm->show();
      wm->setMovable(false);
    });
  }

  co_await database().init();

  auto& info = *platform::current().appInfo;
  std::string release = "vellari@" + info.version() + "+" + info.buildNumber();
  platform::CrashReporterOptions crash;
  crash.dsn = "";  // a deployment setting; none on this platform
  crash.release = release;
  crash.distribution = info.buildNumber();
  crash.sendDefaultPii = true;
  crash.forwardLogs = true;
  crash.tracesSampleRate = 1.0;
  crash.profilesSampleRate = 1.0;
  crash.replaySessionSampleRate = 0.1;
  crash.replayOnErrorSampleRate = 1.0;
  platform::current().crashReporter->init(crash);

  locateWebApp();
  auto root = makeRootView();
  rootView() = root;
  root->start();

  std::string uid = co_await getCurrentUid();
  std::optional<std::string> accountId;
  if (uid != "localuser") accountId = uid;
  co_await setSentryAccountId(std::move(accountId));
}

namespace {

// Kept out of the extern "C" functions: gcc 12 gives coroutine lambdas there
// clashing symbol names.
Task<void> startUp() {
  try {
    co_await appMain();
  } catch (const std::exception& e) {
    std::cerr << "vellari: start-up failed: " << e.what() << std::endl;
    loger().error("start-up failed", std::current_exception());
    if (auto dialogs = platform::current().dialogs) {
      dialogs->alert("vellari could not start", e.what(), "OK", [](std::exception_ptr) {});
    }
    if (auto wm = platform::current().windowManager) wm->show();
  }
}

Task<void> disposeRootView() {
  if (auto root = std::exchange(rootView(), nullptr)) root->dispose();
  co_return;
}

}  // namespace

}  // namespace vellari

extern "C" int vellari_app_main(vellari::platform::Platform* platform) {
  try {
    if (platform) vellari::platform::setPlatform(*platform);
    vellari::tuneAllocator();
    // The host's thread must stay free: the platform calls made during
    // start-up are answered on it.
    vellari::spawn(vellari::startUp());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vellari: start-up failed: " << e.what() << std::endl;
    return 1;
  }
}

extern "C" void vellari_app_shutdown() {
  // The root view goes on its own loop, before the loop stops.
  try {
    vellari::runSync([] { return vellari::disposeRootView(); });
  } catch (...) {
  }
  vellari::AppLoop::instance().stop();
}
