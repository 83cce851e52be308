// The system's locale, OS version and standard directories.
#pragma once

#include <optional>
#include <string>

namespace vellari::platform {

struct DeviceLocale {
  std::string languageCode;  // "zh", "en", ... (may be empty)
  std::string scriptCode;    // "Hant", ... (may be empty)
  std::string countryCode;   // "CN", "TW", ... (may be empty)
};

// Implemented by the host (the library has a default that reads the
// environment). Methods are cheap and may be called from any thread.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  virtual DeviceLocale locale() = 0;
  // The platform's locale name, for example "zh_CN" or "en-US".
  virtual std::string localeName() = 0;
  // For example "Debian GNU/Linux 12 (bookworm)".
  virtual std::string osVersion() = 0;
  // The per-user application-support directory of the app (created by the
  // caller). Fails with PlatformError when the platform cannot give one.
  virtual std::string applicationSupportDirectory() = 0;
  virtual std::string temporaryDirectory() = 0;
  virtual std::optional<std::string> downloadsDirectory() = 0;
};

}  // namespace vellari::platform
