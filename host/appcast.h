// Reading an appcast feed (RSS 2.0 with the "sparkle" namespace): its items,
// their versions and download addresses, and the decision whether one of
// them is newer than the running app.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari::host {

struct AppcastItem {
  std::string title;
  // The build number ("sparkle:version", element or enclosure attribute).
  std::string version;
  // The version shown to people ("sparkle:shortVersionString").
  std::string shortVersion;
  // The enclosure's address, else the item's link; only http(s) addresses.
  std::string downloadUrl;
  std::string releaseNotesUrl;
};

// The items of a feed, in feed order. Throws std::runtime_error when the
// text is not well-formed XML or has no RSS channel.
std::vector<AppcastItem> parseAppcast(const std::string& xml);

// Orders version texts the way people read them: runs of digits compare as
// numbers, other runs as text, and a missing part is less ("1.2" < "1.2.1",
// "1.10" > "1.9", "2.0b1" < "2.0" < "2.0.1"); separators only split. Negative, 0 or positive.
int compareVersions(const std::string& a, const std::string& b);

// The item with the highest build number above `currentBuild` (an item
// without build number compares by its short version against
// `currentVersion`), or nullopt when the app is up to date.
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& currentVersion,
                                        const std::string& currentBuild);

// True for an absolute http or https address.
bool isWebAddress(const std::string& url);

}  // namespace vellari::host
