/*
 * Holds the process-wide set of platform services and supplies fallbacks for system info, app info
 * and crash reporting. current() and setPlatform() both fill those gaps under one mutex, so a host
 * may install a partial set or none. The other services stay null when the host omits them, and
 * requireService turns such a null into an exception at the point of use.
 */
#include "runtime/await_platform.h"
#include "runtime/platform_defaults.h"
#include "utils/exception.h"
#include "vellari/version.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vellari {

namespace {

std::mutex& platformMutex() {
  static std::mutex m;
  return m;
}

platform::Platform& storage() {
  // Allocated once and not deleted, so the reference from current() stays valid during static
  // destruction; setPlatform assigns into this same object.
  static platform::Platform* p = new platform::Platform();
  return *p;
}

// Callers hold platformMutex, which is not recursive, so the factories called here must not call
// current(). The file crash reporter looks it up only when it writes an event.
void fillDefaults(platform::Platform& p) {
  if (!p.systemInfo) p.systemInfo = makeDefaultSystemInfo();
  if (!p.appInfo) p.appInfo = makeDefaultAppInfo();
  if (!p.crashReporter) p.crashReporter = makeFileCrashReporter();
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : fallback;
}

// Reads the locale from LC_ALL, LC_MESSAGES or LANG ("zh_CN.UTF-8", "en_US").
class EnvSystemInfo final : public platform::SystemInfo {
 public:
  // "zh_CN.UTF-8" gives language "zh" and country "CN"; "en" alone leaves the country unset. "C"
  // and "POSIX" name no language, so they return the default-constructed locale.
  platform::DeviceLocale locale() override {
    std::string name = localeName();
    platform::DeviceLocale l;
    auto dot = name.find_first_of(".@");
    if (dot != std::string::npos) name = name.substr(0, dot);
    if (name == "C" || name == "POSIX") return l;
    auto sep = name.find_first_of("_-");
    l.languageCode = name.substr(0, sep);
    if (sep != std::string::npos) l.countryCode = name.substr(sep + 1);
    return l;
  }
  std::string localeName() override {
    // The innermost fallback is read first, but LC_ALL wins over LC_MESSAGES, and that over LANG.
    // With none set the name is empty.
    std::string name = envOr("LC_ALL", envOr("LC_MESSAGES", envOr("LANG", "")));
    auto dot = name.find_first_of(".@");
    return dot == std::string::npos ? name : name.substr(0, dot);
  }
  std::string osVersion() override {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        // 12 is the length of "PRETTY_NAME="; a value that opens with a quote loses its first and
        // last characters. Without the file or the entry, the answer is "Linux".
        std::string v = line.substr(12);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    }
    return "Linux";
  }
  std::string applicationSupportDirectory() override {
    std::string override_ = envOr("VELLARI_APP_SUPPORT_DIR", "");
    // The override is used exactly as given, while the other two bases get the app's own folder
    // appended.
    if (!override_.empty()) return override_;
    std::string base = envOr("XDG_DATA_HOME", "");
    if (base.empty()) {
      std::string home = envOr("HOME", "");
      if (home.empty()) {
        // There is no fallback to a relative path: callers must expect this exception when all
        // three variables are unset or empty.
        throw platform::PlatformError("no_app_support_dir", "no home directory to hold the app's data");
      }
      base = home + "/.local/share";
    }
    return base + "/com.brightquarry.pembrik";
  }
  std::string temporaryDirectory() override { return envOr("TMPDIR", "/tmp"); }
  std::optional<std::string> downloadsDirectory() override {
    std::string d = envOr("XDG_DOWNLOAD_DIR", "");
    if (!d.empty()) return d;
    std::string home = envOr("HOME", "");
    // Unlike the support directory, a missing home is reported as no value rather than by
    // throwing.
    if (home.empty()) return std::nullopt;
    return home + "/Downloads";
  }
};

class BuildAppInfo final : public platform::AppInfo {
 public:
  std::string appName() override { return "vellari"; }
  std::string packageName() override { return "com.brightquarry.pembrik"; }
  std::string version() override { return VELLARI_VERSION; }
  std::string buildNumber() override { return VELLARI_BUILD_NUMBER; }
};

}  // namespace

std::shared_ptr<platform::SystemInfo> makeDefaultSystemInfo() {
  return std::make_shared<EnvSystemInfo>();
}
std::shared_ptr<platform::AppInfo> makeDefaultAppInfo() { return std::make_shared<BuildAppInfo>(); }

template <class T>
T& requireService(const std::shared_ptr<T>& service, const char* name) {
  if (!service) {
    throw AppException("platform_unavailable",
                       std::string("platform service not available: ") + name);
  }
  // The reference doesn't share ownership, so a shared_ptr must keep the service alive while it is
  // used.
  return *service;
}

// The template body is visible only in this source file, so each service type needs an explicit
// instantiation here; using requireService elsewhere with an unlisted type fails at link time.
#define VELLARI_REQUIRE_SERVICE(T) template T& requireService<T>(const std::shared_ptr<T>&, const char*);
VELLARI_REQUIRE_SERVICE(platform::WindowManager)
VELLARI_REQUIRE_SERVICE(platform::WebView)
VELLARI_REQUIRE_SERVICE(platform::Dialogs)
VELLARI_REQUIRE_SERVICE(platform::FilePicker)
VELLARI_REQUIRE_SERVICE(platform::Clipboard)
VELLARI_REQUIRE_SERVICE(platform::DeviceAuthenticator)
VELLARI_REQUIRE_SERVICE(platform::WebAuthSheet)
VELLARI_REQUIRE_SERVICE(platform::UrlOpener)
VELLARI_REQUIRE_SERVICE(platform::SystemInfo)
VELLARI_REQUIRE_SERVICE(platform::AppInfo)
VELLARI_REQUIRE_SERVICE(platform::CrashReporter)
VELLARI_REQUIRE_SERVICE(platform::Updater)
VELLARI_REQUIRE_SERVICE(platform::CloudSdk)
VELLARI_REQUIRE_SERVICE(platform::ICloudContainer)
#undef VELLARI_REQUIRE_SERVICE

}  // namespace vellari

namespace vellari::platform {

Platform& current() {
  std::lock_guard lock(platformMutex());
  auto& p = storage();
  fillDefaults(p);
  return p;
}

void setPlatform(Platform platform) {
  std::lock_guard lock(platformMutex());
  // Defaults go into the argument before it is moved, so the stored set is complete once the lock
  // is released.
  fillDefaults(platform);
  storage() = std::move(platform);
}

}  // namespace vellari::platform
