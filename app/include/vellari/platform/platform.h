// The set of platform services that the host hands to the library.
#pragma once

#include "vellari/platform/app_info.h"
#include "vellari/platform/clipboard.h"
#include "vellari/platform/cloud_sdk.h"
#include "vellari/platform/crash_reporter.h"
#include "vellari/platform/device_auth.h"
#include "vellari/platform/dialogs.h"
#include "vellari/platform/file_picker.h"
#include "vellari/platform/host_language.h"
#include "vellari/platform/icloud.h"
#include "vellari/platform/system_info.h"
#include "vellari/platform/updater.h"
#include "vellari/platform/url_opener.h"
#include "vellari/platform/web_auth.h"
#include "vellari/platform/web_view.h"
#include "vellari/platform/window_manager.h"

#include <memory>

namespace vellari::platform {

// A service left null is not available on this host; the library's users of
// it fail with a clear error ("platform service not available: <name>"),
// except the system info, app info and crash reporter, which have defaults.
// Without a host language the library tells no one its language switches.
struct Platform {
  std::shared_ptr<WindowManager> windowManager;
  std::shared_ptr<WebView> webView;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<FilePicker> filePicker;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<DeviceAuthenticator> deviceAuth;
  std::shared_ptr<WebAuthSheet> webAuth;
  std::shared_ptr<UrlOpener> urlOpener;
  std::shared_ptr<SystemInfo> systemInfo;
  std::shared_ptr<AppInfo> appInfo;
  std::shared_ptr<CrashReporter> crashReporter;
  std::shared_ptr<CloudSdk> cloudSdk;
  std::shared_ptr<ICloudContainer> icloud;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<HostLanguage> hostLanguage;
};

// The services in use. Set once by the host before the entry routine runs
// (tests set fakes); missing defaults are filled in by `setPlatform`.
Platform& current();
void setPlatform(Platform platform);

}  // namespace vellari::platform
