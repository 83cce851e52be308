// Update checks: points the platform's updater at the appcast feed and asks
// it to check at once, with its own dialogs.
#pragma once

#include "constants/app_constants.h"
#include "runtime/task.h"

#include <optional>
#include <string>

namespace vellari {

// Path of the appcast feed on the region's public configuration host.
inline constexpr std::string_view kAppcastPath = "/versions/macos/appcast.xml";

// The region's built-in feed: its configuration host + kAppcastPath.
std::string builtInAppcastUrl(AppRegion region);
// The address trimmed, when it is a non-empty http(s) address.
std::optional<std::string> normalizeAppcastUrl(const std::optional<std::string>& url);
// The first usable feed: the given one, then the releases' "macos" ->
// "appcastUrl", then the current region's built-in feed.
Task<std::string> resolveMacOSAppcastUrl(std::optional<std::string> appcastUrl);

// Logs "checking macOS app update: <feed>", then tells the updater the
// feed, turns scheduled checks off and checks now in the foreground. A
// failure of the updater (or its absence) passes to the caller.
Task<void> checkForAppUpdates(std::optional<std::string> appcastUrl);

}  // namespace vellari
