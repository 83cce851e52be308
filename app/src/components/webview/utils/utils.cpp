/*
 * Splits addresses, names file types and loads packaged files through a store that belongs to one
 * directory. A load takes the current store, joins the load kept there under its path or adds one,
 * and the file is read from disk when that load runs. Changing the directory swaps in an empty
 * store, while callers already waiting keep the store they began with.
 */
#include "components/webview/utils/utils.h"

#include "runtime/async.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace vellari {

CustomSchemeUrlParts parseCustomSchemeUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) throw std::invalid_argument("not an address: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  CustomSchemeUrlParts parts;
  parts.path = std::string(u.encoded_path());
  if (parts.path.empty()) parts.path = "/";
  for (auto param : u.params()) {
    // emplace leaves an existing key alone, so "?a=1&a=2" gives a = "1".
    parts.queryParameters.emplace(std::string(param.key), std::string(param.value));
  }
  return parts;
}

std::string detectMimeType(const std::string& name) {
  std::string lower = toLowerAscii(name);
  static const std::pair<const char*, const char*> kEndings[] = {
      {".js", "application/javascript"}, {".css", "text/css"},      {".html", "text/html"},
      {".json", "application/json"},     {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},            {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [ending, type] : kEndings) {
    std::string_view e(ending);
    // The size test comes first because a name shorter than the ending, such as "a" against
    // ".json", would make the unsigned subtraction wrap.
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

namespace {

using AssetResult = std::optional<CustomSchemeAsset>;

struct AssetStore {
  std::string distDir;
  // Pending or finished loads; a miss is removed again.
  std::unordered_map<std::string, std::shared_ptr<SharedPending<AssetResult>>> loads;
};

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

// Replaced whole when the directory changes, so that loads still running for
// the old directory finish into a store nobody looks at any more.
std::shared_ptr<AssetStore>& storeSlot() {
  static std::shared_ptr<AssetStore> store = [] {
    auto s = std::make_shared<AssetStore>();
    s->distDir = std::string(VELLARI_DATA_DIR) + "/assets/dist";
    return s;
  }();
  return store;
}

// Hands out a counted copy, so a caller's store stays alive when setWebAppDistDirectory() replaces
// it during an await.
std::shared_ptr<AssetStore> currentStore() {
  std::lock_guard lock(storeMutex());
  return storeSlot();
}

AssetResult readPackagedFile(const std::string& distDir, const std::string& packagedPath) {
  constexpr std::string_view kPrefix = "assets/dist/";
  if (packagedPath.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string rest = packagedPath.substr(kPrefix.size());
  // The server refuses ".." before it gets here; a second look costs nothing.
  std::size_t start = 0;
  // Checks each part between slashes: "a/../b" is refused at its second part, while "a/..b"
  // passes.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
    start = end + 1;
  }
  std::string file = distDir + "/" + rest;
  std::error_code ec;
  // With an error code the test does not throw; a directory or a missing file both count as a
  // miss.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::nullopt;
  auto bytes = std::make_shared<Bytes>();
  std::uint8_t buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  // A read error ends the loop just as the end of the file does, so it is asked for before fclose;
  // otherwise a truncated file would be kept as a found one.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return CustomSchemeAsset{std::move(bytes), detectMimeType(packagedPath)};
}

}  // namespace

void setWebAppDistDirectory(std::string dir) {
  auto s = std::make_shared<AssetStore>();
  s->distDir = std::move(dir);
  std::lock_guard lock(storeMutex());
  storeSlot() = std::move(s);
}

std::string webAppDistDirectory() { return currentStore()->distDir; }

Task<std::optional<CustomSchemeAsset>> getCustomSchemaAssetsResponse(std::string packagedPath) {
  auto store = currentStore();
  // Nothing suspends between this lookup and the insertion below, so a second coroutine on the
  // same loop finds the first one's load instead of starting its own.
  auto it = store->loads.find(packagedPath);
  std::shared_ptr<SharedPending<AssetResult>> load;
  if (it != store->loads.end()) {
    load = it->second;
  } else {
    load = std::make_shared<SharedPending<AssetResult>>();
    store->loads.emplace(packagedPath, load);
  }
  std::string distDir = store->distDir;
  // Named, not a temporary: gcc 12 destroys temporaries of a co_await
  // expression twice.
  auto producer = [distDir, packagedPath]() -> Task<AssetResult> {
    co_return readPackagedFile(distDir, packagedPath);
  };
  AssetResult result = co_await load->get(producer);
  if (!result) {
    auto again = store->loads.find(packagedPath);
    // Several callers may wake from the same miss, and one may already have erased it and a later
    // call put a new load there. The pointer comparison keeps that newer load in place.
    if (again != store->loads.end() && again->second == load) store->loads.erase(again);
  }
  co_return result;
}

}  // namespace vellari
