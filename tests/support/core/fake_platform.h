// Fakes of the platform services that every test needs: system info rooted
// in a temporary directory, fixed app info, and a crash reporter that records.
#pragma once

#include "vellari/platform/platform.h"

#include <mutex>
#include <string>
#include <vector>

namespace vellari::test {

class FakeSystemInfo : public platform::SystemInfo {
 public:
  explicit FakeSystemInfo(std::string appSupport) : appSupport_(std::move(appSupport)) {}
  platform::DeviceLocale locale() override { return deviceLocale; }
  std::string localeName() override { return platformLocaleName; }
  std::string osVersion() override { return "Debian GNU/Linux 12 (bookworm)"; }
  std::string applicationSupportDirectory() override;
  std::string temporaryDirectory() override { return appSupport_ + "/tmp"; }
  std::optional<std::string> downloadsDirectory() override { return appSupport_ + "/Downloads"; }

  platform::DeviceLocale deviceLocale{"en", "", "US"};
  std::string platformLocaleName = "en_US";
  // Counts calls of applicationSupportDirectory.
  int appSupportLookups = 0;
  bool failAppSupport = false;

 private:
  std::string appSupport_;
};

class FakeAppInfo : public platform::AppInfo {
 public:
  std::string appName() override { return "vellari"; }
  std::string packageName() override { return "com.brightquarry.pembrik"; }
  std::string version() override { return versionText; }
  std::string buildNumber() override { return build; }
  std::string versionText = "1.2.3";
  std::string build = "45";
};

// Records every call; thread-safe.
class FakeCrashReporter : public platform::CrashReporter {
 public:
  void init(const platform::CrashReporterOptions& options) override;
  void capture(const platform::CrashEvent& event) override;
  void setUser(std::optional<nlohmann::ordered_json> user) override;
  void setTag(const std::string& key, const std::string& value) override;
  void removeTag(const std::string& key) override;
  void setContext(const std::string& key, const nlohmann::ordered_json& value) override;
  void removeContext(const std::string& key) override;

  std::vector<platform::CrashEvent> events();
  std::optional<platform::CrashReporterOptions> options;
  std::optional<nlohmann::ordered_json> user;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json contexts = nlohmann::ordered_json::object();
  bool throwOnCapture = false;

 private:
  std::mutex mu_;
  std::vector<platform::CrashEvent> events_;
};

struct FakePlatform {
  std::shared_ptr<FakeSystemInfo> systemInfo;
  std::shared_ptr<FakeAppInfo> appInfo;
  std::shared_ptr<FakeCrashReporter> crashReporter;
};

// Installs a platform of fakes whose application-support directory is
// `appSupport`; the other services stay empty until a test sets them through
// platform::current().
FakePlatform& installFakePlatform(const std::string& appSupport);
// The fakes installed last.
FakePlatform& fakePlatform();

}  // namespace vellari::test
