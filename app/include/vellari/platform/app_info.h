// The application's name, version and build number.
#pragma once

#include <string>

namespace vellari::platform {

class AppInfo {
 public:
  virtual ~AppInfo() = default;
  AppInfo() = default;
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;

  virtual std::string appName() = 0;
  virtual std::string packageName() = 0;
  virtual std::string version() = 0;
  virtual std::string buildNumber() = 0;
};

}  // namespace vellari::platform
