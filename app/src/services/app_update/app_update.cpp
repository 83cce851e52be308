/*
 * Settles on one feed address, then drives the platform's updater through a fixed series of
 * awaited calls. The given address and the one from the releases pass the same normalization, and
 * an unusable one falls through to the next source. The built-in address ends the chain, so
 * missing release data still leaves a feed to check.
 */
#include "services/app_update/app_update.h"

#include "apis/config/config.h"
#include "runtime/await_platform.h"
#include "services/app_release/app_release.h"
#include "utils/log.h"
#include "utils/text.h"

namespace vellari {

std::string builtInAppcastUrl(AppRegion region) {
  return std::string(configBucket(region)) + std::string(kAppcastPath);
}

std::optional<std::string> normalizeAppcastUrl(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string text = trimText(*url);
  if (text.empty() || !isHttpUrl(text)) return std::nullopt;
  return text;
}

Task<std::string> resolveMacOSAppcastUrl(std::optional<std::string> appcastUrl) {
  // A usable given address returns here, before the releases are requested.
  if (auto given = normalizeAppcastUrl(appcastUrl)) co_return *given;
  std::optional<Json> releases = co_await getAppReleasesService();
  if (releases && releases->is_object()) {
    auto macos = releases->find("macos");
    if (macos != releases->end() && macos->is_object()) {
      auto feed = macos->find("appcastUrl");
      if (feed != macos->end() && feed->is_string()) {
        if (auto fromReleases = normalizeAppcastUrl(feed->get<std::string>())) co_return *fromReleases;
      }
    }
  }
  co_return builtInAppcastUrl(currentAppRegion());
}

Task<void> checkForAppUpdates(std::optional<std::string> appcastUrl) {
  std::string feed = co_await resolveMacOSAppcastUrl(std::move(appcastUrl));
  loger().info("checking macOS app update: " + feed);
  // Looked up after the feed is resolved and logged, so a missing updater fails only then.
  auto& updater = requireService(platform::current().updater, "updater");
  // The feed has to be set before checkForUpdates runs. Each call completes before the next
  // starts, and a failure skips the rest.
  co_await awaitPlatformVoid([&](platform::VoidCompletion done) { updater.setFeedUrl(feed, std::move(done)); });
  co_await awaitPlatformVoid(
      [&](platform::VoidCompletion done) { updater.setScheduledCheckInterval(0, std::move(done)); });
  co_await awaitPlatformVoid(
      [&](platform::VoidCompletion done) { updater.checkForUpdates(false, std::move(done)); });
}

}  // namespace vellari
