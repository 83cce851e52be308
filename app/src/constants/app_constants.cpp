/*
 * Works out from the device's locale which region the app runs in, and from that the configuration
 * address and the sign-in callback address; the title follows the device's language instead.
 * Results are kept in one process-wide Computed behind one mutex. The public readers of kept
 * values take the lock, and the helpers ending in Locked expect the caller to hold it already.
 */
#include "constants/app_constants.h"

#include "constants/deployment.h"
#include "utils/text.h"
#include "vellari/platform/platform.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace vellari {

namespace {

// The last part of a locale name such as "zh_CN" or "zh-Hant-TW", when it has
// more than one part.
std::string countryOfLocaleName(const std::string& localeName) {
  // An underscore anywhere takes precedence over hyphens: "zh-Hant_TW" is cut at "_" and gives
  // "TW". A name without either separator, such as "zh", gives an empty string.
  char sep = localeName.find('_') != std::string::npos ? '_' : '-';
  auto pos = localeName.rfind(sep);
  return pos == std::string::npos ? std::string() : localeName.substr(pos + 1);
}

// Values computed once; the locale name is read at most once as well.
struct Computed {
  std::optional<platform::DeviceLocale> locale;
  std::optional<std::string> localeName;  // empty when it could not be read
  std::optional<bool> notOverseas;
  std::optional<std::string> configUrl;
  std::optional<std::string> title;
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

// Allocated once and never deleted, so the references handed out by the public readers do not die
// with static destruction at exit.
Computed& computed() {
  static Computed* c = new Computed();
  return *c;
}

const platform::DeviceLocale& localeLocked() {
  auto& c = computed();
  if (!c.locale) c.locale = platform::current().systemInfo->locale();
  return *c.locale;
}

const std::string& localeNameLocked() {
  auto& c = computed();
  if (!c.localeName) {
    try {
      c.localeName = platform::current().systemInfo->localeName();
    } catch (...) {
      // The failure is kept as an empty name, so the read is not tried again; an empty name counts
      // as neither CN nor Chinese.
      c.localeName = std::string();
    }
  }
  return *c.localeName;
}

bool notOverseasLocked() {
  auto& c = computed();
  if (!c.notOverseas) {
    const auto& locale = localeLocked();
    // The locale name is only needed when the locale has no country.
    c.notOverseas = isCountryCN(locale, locale.countryCode.empty() ? localeNameLocked() : "");
  }
  return *c.notOverseas;
}

}  // namespace

std::string_view name(AppRegion region) { return region == AppRegion::cn ? "cn" : "us"; }

std::string toString(AppRegion region) { return "AppRegion." + std::string(name(region)); }

std::string_view configBucket(AppRegion region) {
  return region == AppRegion::cn ? deployment::kConfigBucketCn : deployment::kConfigBucketUs;
}

std::string_view serviceEndpoint(AppRegion region) {
  return region == AppRegion::cn ? deployment::kServiceEndpointCn : deployment::kServiceEndpointUs;
}

bool isCountryCN(const platform::DeviceLocale& locale, const std::string& localeName) {
  std::string country = locale.countryCode;
  // The name counts only when there is no country code: code "TW" with name "zh_CN" is not CN.
  if (country.empty()) country = countryOfLocaleName(localeName);
  return toUpperAscii(country) == "CN";
}

bool isChineseLanguage(const platform::DeviceLocale& locale, const std::string& localeName) {
  return toLowerAscii(locale.languageCode) == "zh" || toLowerAscii(localeName).starts_with("zh");
}

const platform::DeviceLocale& deviceLocale() {
  std::lock_guard lock(mu());
  return localeLocked();
}

bool isNotOverseas() {
  std::lock_guard lock(mu());
  return notOverseasLocked();
}

bool isOverseas() { return !isNotOverseas(); }

AppRegion currentAppRegion() { return isNotOverseas() ? AppRegion::cn : AppRegion::us; }

const std::string& serverConfigUrl() {
  std::lock_guard lock(mu());
  auto& c = computed();
  if (!c.configUrl) {
    // currentAppRegion() would lock the mutex a second time here and it is not recursive, hence
    // the Locked helper.
    AppRegion region = notOverseasLocked() ? AppRegion::cn : AppRegion::us;
    c.configUrl = std::string(configBucket(region)) + "/config/v1/config.json";
  }
  return *c.configUrl;
}

std::string appleOauthRedirectUri() {
  return std::string(serviceEndpoint(currentAppRegion())) + "/api/oauth/apple/callback";
}

const std::string& appTitle() {
  std::lock_guard lock(mu());
  auto& c = computed();
  if (!c.title) {
    const auto& locale = localeLocked();
    // The language code is tested first so that the locale name is read only when the code is not
    // "zh".
    bool zh = toLowerAscii(locale.languageCode) == "zh" || isChineseLanguage(locale, localeNameLocked());
    c.title = zh ? "岚笺" : "vellari";
  }
  return *c.title;
}

void resetAppConstantsForTest() {
  std::lock_guard lock(mu());
  // References returned earlier by deviceLocale, serverConfigUrl and appTitle must not be used
  // after this.
  computed() = Computed{};
}

}  // namespace vellari
