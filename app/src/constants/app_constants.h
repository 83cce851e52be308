// The shell's region and locale constants, read across the app. Each value
// is computed at its first use and then kept for the life of the process
// (appleOauthRedirectUri is computed at every read).
#pragma once

#include "vellari/platform/system_info.h"

#include <string>
#include <string_view>

namespace vellari {

enum class AppRegion { cn, us };

// "cn" or "us": what other parts send.
std::string_view name(AppRegion region);
// "AppRegion.cn" or "AppRegion.us".
std::string toString(AppRegion region);

// The region's configuration bucket and service endpoint (deployment settings).
std::string_view configBucket(AppRegion region);
std::string_view serviceEndpoint(AppRegion region);

struct WindowSize {
  double width;
  double height;
  bool operator==(const WindowSize&) const = default;
};

// The default window size and the minimum size, in logical pixels.
inline constexpr WindowSize initialWindowSize{1000, 740};

// Sent to the web application as its platform.
inline constexpr std::string_view platformText = "macos";

// The operating system's locale, read at first use.
const platform::DeviceLocale& deviceLocale();

// True when the device's country is CN: the country code of deviceLocale, or
// else the last part of the platform's locale name split at "_" (or, without
// "_", at "-"), upper-cased.
bool isNotOverseas();
bool isOverseas();
// cn when isNotOverseas, else us.
AppRegion currentAppRegion();

// The remote configuration's address: configBucket + "/config/v1/config.json".
const std::string& serverConfigUrl();
// serviceEndpoint + "/api/oauth/apple/callback".
std::string appleOauthRedirectUri();

// "岚笺" when the device language is Chinese (the language code of
// deviceLocale is "zh", or else the platform's locale name starts with "zh",
// any case), else "vellari".
const std::string& appTitle();

// The rules above, for a given locale and locale name.
bool isCountryCN(const platform::DeviceLocale& locale, const std::string& localeName);
bool isChineseLanguage(const platform::DeviceLocale& locale, const std::string& localeName);

// Forgets the computed values so that the next read computes them anew. For tests.
void resetAppConstantsForTest();

}  // namespace vellari
