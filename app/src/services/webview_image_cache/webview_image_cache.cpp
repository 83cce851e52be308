/*
 * Answers a web view's request for a remote image from a disk cache or by download. resolveUri
 * takes the image address out of the request, checks it and derives a key, under which
 * simultaneous requests join one pending fetch in `inFlight`. The fetch itself, Impl::resolve,
 * looks for a file named after key and extension, downloads when there is no usable one, and
 * stores only bodies recognised as images. Refused addresses and failed downloads are logged with
 * the address redacted and end in an empty result.
 */
#include "services/webview_image_cache/webview_image_cache.h"

#include "components/webview/utils/utils.h"
#include "net/http_client.h"
#include "runtime/attempt.h"
#include "services/pathservice/local.h"
#include "utils/exception.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/file.h"
#include "utils/file/mime_lookup.h"
#include "utils/log.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fstream>
#include <unordered_map>

namespace vellari {

namespace {

using Image = std::optional<CachedWebviewImage>;

std::string trim(std::string_view s) { return std::string(trimAscii(s)); }

bool isImageType(const std::string& type) { return startsWithIgnoreCaseAscii(type, "image/"); }

// The address's path, percent-decoded; the raw path when it does not decode.
std::string decodedPath(const std::string& address) {
  auto u = boost::urls::parse_uri_reference(address);
  if (!u) return {};
  try {
    return std::string(u->path());
  } catch (...) {
    return std::string(u->encoded_path());
  }
}

// An empty file gives an empty buffer, not nullopt; readCached refuses both.
std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Never logs an address in the clear: image addresses may carry signed
// query strings.
std::string forLog(const std::string& url) { return redactSecrets(url); }

}  // namespace

struct WebviewImageCacheService::Impl {
  HttpClient client{[] {
    HttpClientOptions o;
    o.connectTimeout = std::chrono::seconds(10);
    o.receiveTimeout = std::chrono::seconds(20);
    return o;
  }()};
  std::optional<std::string> cacheDir;
  // An entry lives from the first request for a key until that request ends; finished images are
  // found on disk, not here.
  std::unordered_map<std::string, std::shared_ptr<SharedPending<Image>>> inFlight;

  Task<std::string> cacheFolder() {
    if (cacheDir) co_return *cacheDir;
    std::string support = co_await localPathService().getAppDocumentsDirectory();
    std::string dir = support + "/_cache/image";
    // Private to the user like every directory of the app; a cache made
    // before that is closed as well.
    co_await localPathService().ensureDirExists(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // Set only after the folder exists with its permissions, so a throw above leaves it empty and
    // the next request tries again.
    cacheDir = dir;
    co_return dir;
  }

  // The response header is not kept with the file, so the type must be told again from the bytes
  // and the path. A file that is empty, unreadable or not recognised as an image counts as absent
  // and is replaced by the next successful download.
  static Image readCached(const std::string& file, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    auto bytes = readFile(file);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string type = contentTypeOf(*bytes, std::nullopt, path);
    if (!isImageType(type)) return std::nullopt;
    return CachedWebviewImage{std::move(*bytes), std::move(type)};
  }

  // Replaced whole, through a private (0600) temporary file.
  static void store(const std::string& file, const Bytes& bytes) {
    writeFileAtomically(file, std::string(bytes.begin(), bytes.end()));
  }

  Task<Image> resolve(std::string imageUrl, std::string key) {
    std::string dir = co_await cacheFolder();
    const std::string path = decodedPath(imageUrl);
    const std::string file = dir + "/" + key + safeExtension(imageUrl);
    if (auto cached = readCached(file, path)) co_return cached;

    // Captures this coroutine's locals by reference, which holds because the coroutine stays
    // suspended at the co_await below until the download is over.
    auto download = [&]() -> Task<Image> {
      HttpRequest request = HttpRequest::make("GET", imageUrl);
      request.responseType = ResponseType::bytes;
      HttpResponse response = co_await client.send(std::move(request));
      auto header = response.headers.get("content-type");
      if (response.body.empty()) {
        loger().error("webview image cache empty response " +
                      mapToDisplayString(Json{{"url", forLog(imageUrl)},
                                              {"statusCode", response.statusCode},
                                              {"contentType", header ? Json(*header) : Json(nullptr)}}));
        // Returned as an empty value, not thrown, so the attempt below counts as ok and the
        // request ends without another look at the disk.
        co_return std::nullopt;
      }
      Bytes bytes(response.body.begin(), response.body.end());
      std::string type = contentTypeOf(bytes, header, path);
      if (!isImageType(type)) {
        loger().error("webview image cache non-image response " +
                      mapToDisplayString(Json{{"url", forLog(imageUrl)},
                                              {"statusCode", response.statusCode},
                                              {"contentType", type}}));
        co_return std::nullopt;
      }
      store(file, bytes);
      co_return CachedWebviewImage{std::move(bytes), std::move(type)};
    };
    Attempt<Image> downloaded = co_await attempt(download);
    if (downloaded.ok()) co_return std::move(downloaded).value();
    loger().error("webview image cache request failed: " + forLog(imageUrl), downloaded.error());
    // Reached only when the download threw. The first look found nothing usable, so this one
    // succeeds only if the file was written in the meantime.
    co_return readCached(file, path);
  }
};

WebviewImageCacheService::WebviewImageCacheService() : impl_(std::make_unique<Impl>()) {}
WebviewImageCacheService::~WebviewImageCacheService() = default;

// Drops only the remembered folder path; files on disk and pending fetches stay.
void WebviewImageCacheService::resetForTests() { impl_->cacheDir.reset(); }

std::string WebviewImageCacheService::cacheKey(const std::string& imageAddress) {
  std::string normalised = imageAddress;
  // Normalising gives one key to spellings that differ only in, say, the case of the scheme or
  // host. An address that does not parse is hashed as it stands.
  if (auto parsed = boost::urls::parse_uri(imageAddress)) {
    boost::urls::url u(*parsed);
    u.normalize();
    normalised = std::string(u.buffer());
  }
  return hexEncode(digest::sha256(normalised));
}

// Works on the last segment of the decoded path, so the query plays no part: "/img/Photo.PNG"
// gives ".png", "/a.tar.gz" gives ".gz", while "/v1.2/pic" and "/.hidden" give "".
std::string WebviewImageCacheService::safeExtension(const std::string& imageAddress) {
  std::string path = decodedPath(imageAddress);
  auto slash = path.rfind('/');
  std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = toLowerAscii(segment.substr(dot));
  // The size includes the dot, so a name that ends in a bare dot is refused as well.
  if (ext.size() > 12 || ext.size() < 2) return {};
  // The result becomes part of a file name, so one character other than a letter or digit, such as
  // a percent sign or a backslash, discards the whole extension.
  for (std::size_t i = 1; i < ext.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

std::string WebviewImageCacheService::contentTypeOf(const Bytes& bytes,
                                                    const std::optional<std::string>& header,
                                                    const std::string& path) {
  if (header) {
    // Parameters are cut off: "image/png; q=1" gives "image/png". Without a semicolon find returns
    // npos and the whole header is taken. A type that is not an image is ignored, and the bytes
    // decide.
    std::string media = trim(std::string_view(*header).substr(0, header->find(';')));
    if (isImageType(media)) return media;
  }
  const std::size_t n = std::min<std::size_t>(bytes.size(), 32);
  if (auto t = lookupMimeType(path, bytes.data(), n)) return *t;
  if (auto t = lookupMimeType("", bytes.data(), n)) return *t;
  std::size_t i = 0;
  // SVG is text without a fixed signature, so its opening tag is looked for after leading white
  // space, within the first 256 bytes. An XML declaration there counts as SVG too.
  const std::size_t limit = std::min<std::size_t>(bytes.size(), 256);
  while (i < limit && isAsciiSpace(static_cast<char>(bytes[i]))) ++i;
  std::string_view start(reinterpret_cast<const char*>(bytes.data()) + i, limit - i);
  if (start.rfind("<svg", 0) == 0 || start.rfind("<?xml", 0) == 0) return "image/svg+xml";
  return "application/octet-stream";
}

Task<std::optional<CachedWebviewImage>> WebviewImageCacheService::resolveUri(std::string requestAddress) {
  std::string imageUrl;
  bool valid = false;
  try {
    auto parts = parseCustomSchemeUrl(requestAddress);
    auto it = parts.queryParameters.find("_raw_url");
    if (it != parts.queryParameters.end()) imageUrl = trim(it->second);
    auto parsed = boost::urls::parse_uri(imageUrl);
    // The address must be absolute and have a host; the scheme is compared in lower case, so
    // "HTTPS" passes too. A throw while parsing is treated like a refused address.
    if (!imageUrl.empty() && parsed && !parsed->host().empty()) {
      std::string scheme = toLowerAscii(parsed->scheme());
      valid = scheme == "http" || scheme == "https";
    }
  } catch (...) {
    valid = false;
  }
  if (!valid) {
    loger().error("webview image cache uri invalid " +
                  mapToDisplayString(Json{{"url", forLog(requestAddress)}}));
    co_return std::nullopt;
  }

  std::string key = cacheKey(imageUrl);
  std::shared_ptr<SharedPending<Image>> pending;
  bool first = false;
  // Nothing suspends between this lookup and the emplace, so no other coroutine on the same thread
  // can add the key in between.
  if (auto it = impl_->inFlight.find(key); it != impl_->inFlight.end()) {
    pending = it->second;
  } else {
    pending = std::make_shared<SharedPending<Image>>();
    impl_->inFlight.emplace(key, pending);
    first = true;
  }
  Impl* impl = impl_.get();
  // Only the request that made the entry removes it, and only if the map still holds that same
  // object. Others waiting keep it alive through their own shared pointer. `impl` is not owned, so
  // the service must outlive its running requests.
  auto forget = [impl, key, pending, first] {
    if (!first) return;
    auto it = impl->inFlight.find(key);
    if (it != impl->inFlight.end() && it->second == pending) impl->inFlight.erase(it);
  };
  Image image;
  try {
    auto producer = [impl, imageUrl, key]() { return impl->resolve(imageUrl, key); };
    image = co_await pending->get(producer);
  } catch (...) {
    // Without this a failed fetch would stay in the map, and later requests for the image would
    // join it instead of starting a new one.
    forget();
    throw;
  }
  forget();
  co_return image;
}

WebviewImageCacheService& webviewImageCacheService() {
  // Allocated and not deleted, so no destructor runs at process exit while a request might still
  // use it.
  static WebviewImageCacheService* service = new WebviewImageCacheService();
  return *service;
}

}  // namespace vellari
