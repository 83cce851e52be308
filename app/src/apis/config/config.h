// The remote configuration: a per-region JSON object whose copies (packaged
// with the app, cached in the settings store, fetched from the region's
// configuration host) are chosen by their "version". It supplies the web
// service's base addresses and passes every other key through to the web
// application.
#pragma once

#include "net/http_types.h"
#include "runtime/task.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vellari {

struct HttpClientOptions;

// Connect and receive time-outs of every configuration request.
inline constexpr std::chrono::seconds kConfigRequestTimeout{5};

struct AppConfigOptions {
  // Fetch first and prefer the fetched copy when it is at least as new as
  // the packaged one.
  bool forceRefresh = false;
  // Replace regional "covers" and "wallpapers" references by their lists.
  bool resolveAssetRefs = false;
};

// The chosen configuration (a map without "app_releases"), or nullopt when
// there is none at all. Never fails: every failure is logged and the next
// copy is used. A call that finds a cached copy starts one background fetch
// that replaces the cache only with a copy newer than the packaged one.
Task<std::optional<Json>> getAppConfigService(AppConfigOptions options = {});
// The fetched configuration, or nullopt (logged) when the fetch fails or the
// body is not a JSON object.
Task<std::optional<Json>> getAppConfigByServer();
// The packaged configuration, or nullopt when the asset is missing or not a
// JSON object.
Task<std::optional<Json>> getLocalConfig();
// Stores the configuration without "app_releases" under "config_storage".
Task<void> storeAppConfigService(Json config);

// The copy's version: a number, or a text holding a number (trimmed);
// anything else, and a copy that is not a map, gives 0.
double getConfigVersion(const Json& config);
// True when `text` parses as an address whose scheme is http or https.
bool isHttpUrl(std::string_view text);

// The options of the plain clients that fetch configuration files.
HttpClientOptions configClientOptions();

// The directory of packaged assets: VELLARI_ASSETS_DIR when set, else the
// source tree's assets (VELLARI_SOURCE_DIR, or the tree this was built
// from), else the installed data directory.
std::filesystem::path packagedAssetsDirectory();
// The file of a packaged asset reference such as "assets/config/covers.json".
// Only files inside assets/config are reachable: a reference elsewhere, with
// an absolute path, an empty or "." or ".." segment, or a backslash gives
// nullopt.
std::optional<std::filesystem::path> resolvePackagedConfigAsset(std::string_view reference);

// Test hooks: the address fetched instead of serverConfigUrl (nullopt
// restores it), and waiting for the background fetch started last.
void setAppConfigUrlForTests(std::optional<std::string> url);
Task<void> awaitBackgroundConfigFetchForTests();

}  // namespace vellari
