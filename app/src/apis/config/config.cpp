/*
 * Picks one configuration from three copies: the packaged file, the text cached in the settings
 * store and the server's reply. getAppConfigService reads the packaged copy first, because its
 * version is the bar a fetched copy has to reach before it is stored. It then reads the cache,
 * fetches in the foreground when forced or when nothing is cached, and otherwise answers from the
 * cache while backgroundFetch renews it for later calls. The chosen copy passes through
 * formatAppConfigResult, which can replace regional references by the lists they point to.
 */
#include "apis/config/config.h"

#include "constants/app_constants.h"
#include "net/http_client.h"
#include "runtime/app_loop.h"
#include "runtime/async.h"
#include "runtime/attempt.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vellari {
namespace {

constexpr const char* kConfigStorageKey = "config_storage";
constexpr std::string_view kConfigAssetPrefix = "assets/config/";

std::optional<std::string>& configUrlOverride() {
  static std::optional<std::string> url;
  return url;
}

// Shared ownership lets a running fetch still set its event after a later call has put a new one
// in this slot.
std::shared_ptr<AsyncEvent>& lastBackgroundFetch() {
  static std::shared_ptr<AsyncEvent> event;
  return event;
}

// Works on a copy, so the caller's object keeps its "app_releases". A value that is not an object
// passes unchanged, because erasing by key would throw on it.
Json stripAppReleases(const Json& config) {
  Json copy = config;
  if (copy.is_object()) copy.erase("app_releases");
  return copy;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read packaged asset " + file.filename().string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Throws for a refused reference and for an unreadable file, so callers need a handler of their
// own, as getLocalConfig and resolveRegionalConfigList have.
Json readPackagedJson(std::string_view reference) {
  auto file = resolvePackagedConfigAsset(reference);
  if (!file) throw std::runtime_error("not a packaged configuration asset: " + std::string(reference));
  return parseJsonText(readFile(*file));
}

std::string lastPathSegment(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  std::string path = parsed ? std::string(parsed->path()) : std::string(url);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Task<Json> loadConfigReference(std::string reference) {
  if (!isHttpUrl(reference)) co_return readPackagedJson(reference);
  // The lambda captures the reference by address. That holds because both it and the parameter
  // live in this coroutine's frame until the fetch has been awaited.
  auto fetch = [&]() -> Task<Json> {
    HttpClient client(configClientOptions());
    auto request = HttpRequest::make("GET", reference);
    request.responseType = ResponseType::plain;
    auto response = co_await client.send(std::move(request));
    co_return parseJsonText(response.body);
  };
  Attempt<Json> fetched = co_await attempt(fetch);
  if (fetched.ok()) co_return std::move(fetched).value();
  std::string segment = lastPathSegment(reference);
  // Only these two lists fall back to a packaged file. Any other name passes the fetch error on,
  // which resolveRegionalConfigList turns into an empty list.
  if (segment != "covers.json" && segment != "wallpapers.json") fetched.rethrow();
  loger().error("load remote config reference error", fetched.error());
  co_return readPackagedJson(std::string(kConfigAssetPrefix) + segment);
}

// An object is read as a map from region name to reference; anything else, such as a ready list,
// is returned as it is. A missing region, a blank reference or a failed load gives an empty array,
// so one bad entry does not fail the whole configuration.
Task<Json> resolveRegionalConfigList(Json value, std::string key) {
  if (!value.is_object()) co_return value;
  std::string region(name(currentAppRegion()));
  auto entry = value.find(region);
  if (entry == value.end() || !entry->is_string()) co_return Json::array();
  std::string reference = std::string(trimAscii(entry->get<std::string>()));
  if (reference.empty()) co_return Json::array();
  try {
    Json loaded = co_await loadConfigReference(reference);
    if (loaded.is_array()) co_return loaded;
  } catch (...) {
    loger().error("resolve " + key + " config reference error", std::current_exception());
  }
  co_return Json::array();
}

Task<std::optional<Json>> formatAppConfigResult(std::optional<Json> value, bool resolveAssetRefs) {
  if (!value || !value->is_object()) co_return value;
  Json copy = stripAppReleases(*value);
  if (resolveAssetRefs) {
    for (const char* key : {"covers", "wallpapers"}) {
      auto it = copy.find(key);
      if (it == copy.end()) continue;
      // The entry is passed by value and the result is stored by key, so no iterator is used after
      // the wait.
      Json resolved = co_await resolveRegionalConfigList(*it, key);
      copy[key] = std::move(resolved);
    }
  }
  co_return copy;
}

// Unawaited: stores a fetched copy for later calls when it is newer than the
// packaged one.
Task<void> backgroundFetch(double packagedVersion, std::shared_ptr<AsyncEvent> done) {
  try {
    auto fetched = co_await getAppConfigByServer();
    // Strictly newer: with packaged version 12, a fetched 12 is dropped and a fetched 13 is
    // stored.
    if (fetched && getConfigVersion(*fetched) > packagedVersion) {
      co_await storeAppConfigService(*fetched);
    }
  } catch (...) {
    loger().error("get app config service err", std::current_exception());
  }
  // Reached after a failure too; otherwise a waiter on this event would never resume.
  done->set();
}

}  // namespace

double getConfigVersion(const Json& config) {
  if (!config.is_object()) return 0;
  auto it = config.find("version");
  if (it == config.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string text = std::string(trimAscii(it->get<std::string>()));
    if (text.empty()) return 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The number must span the whole text: "1.2" gives 1.2, but "1.2.3" stops before ".3" and
    // gives 0. The self-comparison rejects "nan", which strtod accepts and which would make every
    // version comparison false.
    if (end != text.c_str() + text.size() || v != v) return 0;
    return v;
  }
  return 0;
}

bool isHttpUrl(std::string_view text) {
  // parse_uri demands a scheme, so "assets/config/covers.json" does not parse and is treated as a
  // packaged reference.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

HttpClientOptions configClientOptions() {
  HttpClientOptions options;
  options.connectTimeout = kConfigRequestTimeout;
  options.receiveTimeout = kConfigRequestTimeout;
  return options;
}

std::filesystem::path packagedAssetsDirectory() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // This override is taken without checking that it exists. The later candidates must contain a
  // "config" directory, and the error_code overload turns a failed check into a plain false.
  if (const char* dir = std::getenv("VELLARI_ASSETS_DIR"); dir && *dir) return fs::path(dir);
  if (const char* src = std::getenv("VELLARI_SOURCE_DIR"); src && *src) {
    fs::path candidate = fs::path(src) / "assets";
    if (fs::is_directory(candidate / "config", ec)) return candidate;
  }
  fs::path installed = fs::path(VELLARI_DATA_DIR) / "assets";
  if (fs::is_directory(installed / "config", ec)) return installed;
  // The tree this file was built from, for runs out of a build directory.
  fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "assets";
  if (fs::is_directory(source / "config", ec)) return source;
  // No candidate qualified; returning the installed path lets the later file read report the
  // failure.
  return installed;
}

std::optional<std::filesystem::path> resolvePackagedConfigAsset(std::string_view reference) {
  if (reference.substr(0, kConfigAssetPrefix.size()) != kConfigAssetPrefix) return std::nullopt;
  std::string_view rest = reference.substr(kConfigAssetPrefix.size());
  // A backslash separates directories on some platforms, and a zero byte would end the name early
  // in system calls, so neither may hide inside a segment.
  if (rest.empty() || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path relative;
  std::size_t start = 0;
  // The bound includes the end so that a trailing slash is seen: for "a/", the second round starts
  // at 2, finds an empty segment and refuses the reference.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    auto segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    relative /= std::string(segment);
    start = end + 1;
  }
  return packagedAssetsDirectory() / "config" / relative;
}

Task<std::optional<Json>> getLocalConfig() {
  try {
    Json config = readPackagedJson("assets/config/config.json");
    if (config.is_object()) co_return config;
    // Thrown inside the try so that the handler below logs it like a read or parse failure.
    throw std::runtime_error("packaged configuration is not an object");
  } catch (...) {
    loger().error("get local config error", std::current_exception());
  }
  co_return std::nullopt;
}

Task<std::optional<Json>> getAppConfigByServer() {
  try {
    HttpClient client(configClientOptions());
    auto request = HttpRequest::make("GET", configUrlOverride().value_or(serverConfigUrl()));
    request.responseType = ResponseType::plain;
    auto response = co_await client.send(std::move(request));
    // An empty body or a JSON null means no configuration and is not logged; any other non-object
    // throws into the handler below.
    Json body = response.body.empty() ? Json(nullptr) : parseJsonText(response.body);
    if (body.is_null()) co_return std::nullopt;
    if (!body.is_object()) throw std::runtime_error("configuration is not a JSON object");
    co_return body;
  } catch (...) {
    loger().error("get config from remove error", std::current_exception());
  }
  co_return std::nullopt;
}

Task<void> storeAppConfigService(Json config) {
  co_await setPrefStringValue(kConfigStorageKey, stripAppReleases(config).dump());
}

Task<std::optional<Json>> getAppConfigService(AppConfigOptions options) {
  std::optional<Json> packaged;
  try {
    packaged = co_await getLocalConfig();
    // Without a packaged copy the bar is 0, so an unforced fetch is stored only if its version is
    // above 0.
    double packagedVersion = packaged ? getConfigVersion(*packaged) : 0;
    std::optional<Json> result;
    bool chosen = false;
    try {
      auto cached = co_await getPrefStringValue(kConfigStorageKey);
      if (options.forceRefresh) {
        auto fetched = co_await getAppConfigByServer();
        // A forced refresh also accepts an equal version: with packaged 5, a fetched 5 is stored
        // and returned here, while the unforced paths need more than 5.
        if (fetched && getConfigVersion(*fetched) >= packagedVersion) {
          co_await storeAppConfigService(*fetched);
          result = std::move(fetched);
          chosen = true;
        }
      }
      if (!chosen) {
        if (!cached) {
          auto fetched = co_await getAppConfigByServer();
          if (fetched && getConfigVersion(*fetched) > packagedVersion) {
            co_await storeAppConfigService(*fetched);
          }
          // Read back instead of using the fetched copy directly: if that was missing or not
          // newer, the cache is still empty and the packaged copy is chosen.
          cached = co_await getPrefStringValue(kConfigStorageKey);
        } else {
          auto done = std::make_shared<AsyncEvent>();
          // Set before the spawn, so a waiter finds this fetch's event however soon the work runs.
          lastBackgroundFetch() = done;
          spawn(backgroundFetch(packagedVersion, done));
        }
        if (cached) {
          Json decoded = parseJsonText(*cached);
          if (!decoded.is_object()) throw std::runtime_error("cached configuration is not an object");
          // The packaged copy wins only when both versions are present and its own is higher.
          // Cached 3 against packaged 4 gives the packaged one, as after an app update; a tie, or
          // a cached copy without a version, keeps the cached one.
          bool packagedNewer = packaged && !decoded.value("version", Json()).is_null() &&
                               !packaged->value("version", Json()).is_null() &&
                               getConfigVersion(decoded) < packagedVersion;
          result = packagedNewer ? packaged : std::optional<Json>(std::move(decoded));
        } else {
          result = packaged;
        }
      }
    } catch (...) {
      loger().error("get app config service err", std::current_exception());
      // An unreadable cache or a failed store ends here, and the packaged copy still answers the
      // call.
      result = packaged;
    }
    auto formatted = co_await formatAppConfigResult(std::move(result), options.resolveAssetRefs);
    co_return formatted;
  } catch (...) {
    loger().error("get app config service err", std::current_exception());
  }
  co_return std::nullopt;
}

void setAppConfigUrlForTests(std::optional<std::string> url) { configUrlOverride() = std::move(url); }

Task<void> awaitBackgroundConfigFetchForTests() {
  // The local copy keeps the event alive during the wait even if another call replaces the slot.
  // With no fetch started yet, this returns at once.
  auto event = lastBackgroundFetch();
  if (event) co_await event->wait();
}

}  // namespace vellari
