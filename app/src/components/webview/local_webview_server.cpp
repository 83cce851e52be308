// The loopback server: the request logic first (no sockets here; the
// listener in utils/http_listener carries requests to it), then the server
// object that binds the listener once per process.
#include "components/webview/local_webview_server.h"

#include "components/webview/utils/http_listener.h"
#include "components/webview/utils/utils.h"
#include "runtime/attempt.h"
#include "services/device_auth/device_auth.h"
#include "services/pathservice/local.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/file/mime_lookup.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/text.h"
// Angle brackets: a quoted "utils/utils.h" would find our own utils/ first.
#include <utils/utils.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vellari {

namespace {

// Both paths are matched as prefixes of the request path and mark the protected routes, which need
// the session cookie and get the sandbox headers.
constexpr std::string_view kPageFilePath = "/_vellari_pagelocalfile";
constexpr std::string_view kImageCachePath = "/_vellari_imagecache";
constexpr std::string_view kStaticDir = "_vellari_static";
// One year in seconds. A browser may keep such an answer without asking again, so the content
// behind a packaged file's name must not change while the name stays the same.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
// Page files kept open between requests (see keptFiles_), and how long one
// stays open without a request.
constexpr std::size_t kKeptFiles = 64;
constexpr std::chrono::seconds kKeptFileIdle{10};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Accepts digits only up to the end of the text. A sign that makes the value negative, trailing
// characters such as "12x", and a number too large for 64 bits all give nullopt instead of a
// partial value.
std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Decodes %XX only; a plus sign stays a plus sign. A percent sign without two hex digits after it,
// as in "a%4", makes the whole text unusable and gives nullopt.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

LocalHttpResponse sendStatus(int status, std::optional<std::string> message, bool head) {
  LocalHttpResponse r;
  r.status = status;
  r.setHeader("cache-control", "no-store");
  if (status == 204) return r;  // a 204 carries no content-length
  if (message && !head) {
    r.setHeader("content-type", "text/plain; charset=utf-8");
    r.setHeader("content-length", std::to_string(message->size()));
    r.body = memoryBody(*message);
    r.bodyLength = static_cast<std::int64_t>(message->size());
  } else {
    r.setHeader("content-length", "0");
  }
  return r;
}

// The length is taken from the body before the body is dropped for HEAD, so a HEAD answer
// announces the same content-length as the GET would.
LocalHttpResponse sendBytes(std::shared_ptr<BodySource> body, std::string contentType,
                            std::string cacheControl, bool head) {
  LocalHttpResponse r;
  r.status = 200;
  r.setHeader("cache-control", std::move(cacheControl));
  std::string type(trimAscii(contentType));
  r.setHeader("content-type", type.empty() ? "application/octet-stream" : type);
  r.setHeader("content-length", std::to_string(body->size()));
  r.bodyLength = body->size();
  if (!head) r.body = std::move(body);
  return r;
}

// Without a usable Range text the whole file goes out as 200. With one, the body source is shared
// unchanged and bodyOffset and bodyLength select the part to send. For a file of 1000 bytes,
// "bytes=200-499" gives 206, "bytes 200-499/1000" and a length of 300, since both ends are
// inclusive.
LocalHttpResponse sendRanges(const ResolvedLocalFileAsset& asset,
                             const std::optional<std::string>& rangeHeader, bool head) {
  LocalHttpResponse r;
  r.setHeader("cache-control", "no-store");
  r.setHeader("content-type", asset.mimeType);
  r.setHeader("accept-ranges", "bytes");
  const std::int64_t total = asset.body->size();
  if (!rangeHeader || trimAscii(*rangeHeader).empty()) {
    r.status = 200;
    r.setHeader("content-length", std::to_string(total));
    r.bodyLength = total;
    if (!head) r.body = asset.body;
    return r;
  }
  auto range = HttpByteRange::parse(*rangeHeader, total);
  // Whatever parse rejects ends here, and the answer names the real size so that the client can
  // ask again with a fitting range.
  if (!range) {
    r.status = 416;
    r.setHeader("content-range", "bytes */" + std::to_string(total));
    r.setHeader("content-length", "0");
    return r;
  }
  r.status = 206;
  r.setHeader("content-range", "bytes " + std::to_string(range->start) + "-" +
                                   std::to_string(range->end) + "/" + std::to_string(total));
  const std::int64_t length = range->end - range->start + 1;
  r.setHeader("content-length", std::to_string(length));
  r.bodyOffset = range->start;
  r.bodyLength = length;
  if (!head) r.body = asset.body;
  return r;
}

std::string logData(const Json& data) { return mapToDisplayString(data); }

}  // namespace

// Turns a Range header into inclusive offsets inside a file of `total` bytes. An empty file has no
// valid range, so it gives nullopt at once.
std::optional<HttpByteRange> HttpByteRange::parse(std::string_view header, std::int64_t total) {
  if (total <= 0) return std::nullopt;
  std::string h = toLowerAscii(trimAscii(header));
  constexpr std::string_view kUnit = "bytes=";
  if (!startsWith(h, kUnit)) return std::nullopt;
  std::string_view spec = std::string_view(h).substr(kUnit.size());
  // Only the first range is served; further ones are ignored.
  spec = trimAscii(spec.substr(0, spec.find(',')));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view startText = trimAscii(spec.substr(0, dash));
  std::string_view endText = trimAscii(spec.substr(dash + 1));
  if (!startText.empty()) {
    auto start = parseWholeNumber(startText);
    // An open end runs to the last byte: "bytes=900-" of 1000 gives 900 to 999. An end past the
    // file is cut back below, so "bytes=900-2000" gives the same, while a start at or past the
    // size is refused.
    auto end = endText.empty() ? std::optional<std::int64_t>(total - 1) : parseWholeNumber(endText);
    if (!start || !end) return std::nullopt;
    if (*end < *start || *start >= total) return std::nullopt;
    return HttpByteRange{*start, std::min(*end, total - 1)};
  }
  // With no start, the number counts back from the end of the file: "bytes=-300" of 1000 gives 700
  // to 999. When it exceeds the size the start is held at 0, so the whole file is sent; "bytes=-0"
  // is refused.
  auto suffix = parseWholeNumber(endText);
  if (!suffix || *suffix <= 0) return std::nullopt;
  return HttpByteRange{std::max<std::int64_t>(total - *suffix, 0), total - 1};
}

// Options left unset are filled with the app's own services, so the routes can use pages,
// resolveImage and deviceAuth without checking them for null.
LocalRequestHandler::LocalRequestHandler(LocalServerOptions options, std::uint16_t port,
                                         std::string sessionCookie)
    : options_(std::move(options)), port_(port), sessionCookie_(std::move(sessionCookie)) {
  if (!options_.pages) options_.pages = databasePageFileSource();
  if (!options_.resolveImage) {
    options_.resolveImage = [](std::string address) {
      return webviewImageCacheService().resolveUri(std::move(address));
    };
  }
  if (!options_.deviceAuth) options_.deviceAuth = &deviceAuth();
}

std::string LocalRequestHandler::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The port is part of the comparison, so a Host without a port, or with another one, is refused
// just like a missing header.
bool LocalRequestHandler::hostAllowed(const LocalHttpRequest& request) const {
  auto host = request.header("host");
  if (!host) return false;
  std::string_view h = trimAscii(*host);
  std::string port = ":" + std::to_string(port_);
  return h == "127.0.0.1" + port || equalsIgnoreCaseAscii(h, "localhost" + port);
}

// Walks every Cookie header and every pair in it. A pair with the right name but the wrong value
// does not end the search, because a browser may send several cookies of one name.
bool LocalRequestHandler::hasSessionCookie(const LocalHttpRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoreCaseAscii(name, "cookie")) continue;
    std::string_view rest(value);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = trimAscii(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimAscii(pair.substr(0, eq)) != kLocalServerSessionCookieName) continue;
      std::string_view v = trimAscii(pair.substr(eq + 1));
      // CRYPTO_memcmp needs both sides to be equally long, hence the size check first; its running
      // time does not depend on where the bytes differ.
      if (v.size() == sessionCookie_.size() &&
          CRYPTO_memcmp(v.data(), sessionCookie_.data(), v.size()) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Runs on every answer, errors included. A cache-control chosen by the route is kept, so packaged
// files stay cacheable while anything unset becomes no-store.
void LocalRequestHandler::addCommonHeaders(const LocalHttpRequest& request,
                                           LocalHttpResponse& response, bool protectedRoute) const {
  if (!response.header("cache-control")) response.setHeader("cache-control", "no-store");
  // Other pages in the user's browser must not read our answers: the origin
  // is granted only to the web application itself.
  auto requestOrigin = request.header("origin");
  if (requestOrigin && trimAscii(*requestOrigin) == origin()) {
    response.setHeader("access-control-allow-origin", origin());
    response.setHeader("vary", "Origin");
  }
  response.setHeader("access-control-allow-methods", "GET, HEAD, OPTIONS");
  response.setHeader("access-control-allow-headers", "Range, Content-Type");
  response.setHeader("access-control-expose-headers", "Content-Length, Content-Range, Accept-Ranges");
  if (protectedRoute) {
    // Page files and remote images are user content: never run as a page.
    response.setHeader("content-security-policy", "sandbox");
    response.setHeader("x-content-type-options", "nosniff");
  }
}

Task<LocalHttpResponse> LocalRequestHandler::handle(LocalHttpRequest request) {
  const bool head = request.method == "HEAD";
  auto q = request.target.find('?');
  std::string_view rawPath = std::string_view(request.target).substr(0, q);
  // Decided from the raw target before routing, so that refusals and failures on these paths carry
  // the sandbox headers too.
  const bool protectedRoute = startsWith(rawPath, kPageFilePath) || startsWith(rawPath, kImageCachePath);
  // The request is held in this coroutine's frame until the answer is complete, which lets route
  // and the routes below take it by reference. An exception from any of them is caught by attempt,
  // logged, and answered as a plain 500 without its text.
  auto routed = route(request, head);
  Attempt<LocalHttpResponse> outcome = co_await attempt(routed);
  LocalHttpResponse response;
  if (outcome.ok()) {
    response = std::move(outcome).value();
  } else {
    loger().error("webview localhost request failed", outcome.error());
    response = sendStatus(500, "Internal server error", head);
  }
  addCommonHeaders(request, response, protectedRoute);
  co_return response;
}

Task<LocalHttpResponse> LocalRequestHandler::route(const LocalHttpRequest& request, bool head) {
  // A page elsewhere may point a host name of its own at this port; only the
  // loopback names reach the app.
  if (!hostAllowed(request)) co_return sendStatus(403, "Forbidden", head);
  // Answered before any cookie check, because a browser's preflight request carries no cookies.
  if (request.method == "OPTIONS") co_return sendStatus(204, std::nullopt, false);
  if (request.method != "GET" && !head) co_return sendStatus(405, "Method not allowed", head);

  auto parsed = boost::urls::parse_uri_reference(request.target);
  if (!parsed) co_return sendStatus(400, "Bad request", head);
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";

  if (startsWith(path, kPageFilePath)) {
    std::map<std::string, std::string> query;
    // An empty query ("?" alone, or "?#...") has no parameters; the parameter
    // view of this Boost.URL version reads past the query for it.
    if (!parsed->encoded_query().empty())
      for (auto param : parsed->params()) query.emplace(std::string(param.key), std::string(param.value));
    co_return co_await pageFileRoute(request, head, std::move(query));
  }
  if (startsWith(path, kImageCachePath)) co_return co_await imageCacheRoute(request, head);
  co_return co_await appShellRoute(std::move(path), head);
}

// Serves packaged files under the static directory and the start page for every other path, so
// addresses that only the web application knows still load it. A request for
// "/_vellari_static/js/app.js" reads "assets/dist/_vellari_static/js/app.js".
Task<LocalHttpResponse> LocalRequestHandler::appShellRoute(std::string path, bool head) {
  std::string_view rest(path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::optional<std::string> packaged;
  if (rest == kStaticDir || startsWith(rest, std::string(kStaticDir) + "/")) {
    // Decoding comes before the segment check, so an encoded ".." or an encoded slash is seen in
    // its final form. A path refused here leaves packaged unset and gets the start page, whereas a
    // well-formed path with no file behind it gets 404.
    auto decoded = percentDecode(rest);
    bool usable = decoded && decoded->find('\0') == std::string::npos;
    if (usable) {
      std::string_view segments(*decoded);
      while (usable) {
        auto slash = segments.find('/');
        if (segments.substr(0, slash) == "..") usable = false;
        if (slash == std::string_view::npos) break;
        segments.remove_prefix(slash + 1);
      }
    }
    if (usable) packaged = "assets/dist/" + *decoded;
  }
  if (!packaged) {
    std::string startPath = "assets/dist/index.html";
    auto startPage = co_await getCustomSchemaAssetsResponse(startPath);
    if (!startPage) throw std::runtime_error("the packaged start page is missing");
    // The start page is sent with no-store, unlike the packaged files, so a reload fetches the
    // current one.
    co_return sendBytes(memoryBody(startPage->bytes), "text/html; charset=utf-8", "no-store", head);
  }
  auto asset = co_await getCustomSchemaAssetsResponse(*packaged);
  if (!asset) co_return sendStatus(404, "Not found", head);
  co_return sendBytes(memoryBody(asset->bytes), asset->mimeType, kImmutable, head);
}

Task<LocalHttpResponse> LocalRequestHandler::imageCacheRoute(const LocalHttpRequest& request,
                                                             bool head) {
  if (!hasSessionCookie(request)) co_return sendStatus(403, "Forbidden", head);
  auto image = co_await options_.resolveImage(request.target);
  if (!image) {
    // The address may carry credentials in its query, so it passes through redactSecrets before it
    // reaches the log.
    loger().error("webview local image cache returned empty " +
                  logData(Json{{"url", redactSecrets(request.target)}}));
    co_return sendStatus(404, "Not found", head);
  }
  auto bytes = std::make_shared<const Bytes>(std::move(image->bytes));
  co_return sendBytes(memoryBody(std::move(bytes)), image->contentType, "no-store", head);
}

Task<LocalHttpResponse> LocalRequestHandler::pageFileRoute(const LocalHttpRequest& request,
                                                           bool head,
                                                           std::map<std::string, std::string> query) {
  if (!hasSessionCookie(request)) co_return sendStatus(403, "Forbidden", head);
  auto pageId = query.find("pageId");
  auto assetId = query.find("assetId");
  // Both ids become parts of a file path later, so unsuitable ones are answered with 400 here; the
  // same check in resolvePageLocalFileAsset throws instead and would end as a 500.
  if (pageId == query.end() || assetId == query.end() || !isSafePathComponent(pageId->second) ||
      !isSafePathComponent(assetId->second)) {
    co_return sendStatus(400, "Bad request", head);
  }
  auto asset = co_await resolvePageLocalFileAsset(assetId->second, pageId->second);
  if (!asset) co_return sendStatus(404, "Not found", head);
  co_return sendRanges(*asset, request.header("range"), head);
}

Task<bool> LocalRequestHandler::ensurePageDeviceAuth() {
  std::string uid = co_await getCurrentUid();
  bool ok = co_await options_.deviceAuth->checkAuthWithCache(60, false, uid, true);
  co_return ok;
}

// Finds the stored file of a page and returns its type and a body that yields readable bytes. The
// steps are: open the file, look up its page, authenticate and decrypt if the page is a secure
// one, then determine the type. A missing file and a failed authentication both give nullopt,
// which the route answers with 404.
Task<std::optional<ResolvedLocalFileAsset>> LocalRequestHandler::resolvePageLocalFileAsset(
    std::string assetId, std::string pageId) {
  requireSafePathComponent(pageId, "pageId");
  requireSafePathComponent(assetId, "assetId");
  std::string uid = co_await getCurrentUid();
  // The directory is named, not created: a read must not leave folders behind
  // for page ids that have no files.
  std::string base = co_await localPathService().getBasePath(uid);
  std::string path = base + "/pages/" + pageId + "/assets/" + assetId;
  // Built only for a log line: most requests never need it.
  auto where = [&] { return logData(Json{{"pageId", pageId}, {"assetId", assetId}, {"path", path}}); };

  FileIdentity file;
  // From here on the shared pointer holds the descriptor, so the request can go on reading even if
  // its entry leaves keptFiles_ during one of the waits below.
  std::shared_ptr<const OpenFile> open = openPageFile(path, file);
  if (!open) {
    loger().error("page asset file not existed " + where());
    co_return std::nullopt;
  }
  const std::int64_t size = file.size;

  auto page = co_await options_.pages->findPage(pageId);
  const bool secure = page && page->type == "secdocs";
  // The asset id serves as the name unless the page records a non-empty one; the name matters here
  // because the type is looked up from it.
  std::string name = assetId;
  if (page) {
    auto it = page->assetNames.find(assetId);
    if (it != page->assetNames.end() && !it->second.empty()) name = it->second;
  }

  std::shared_ptr<BodySource> body;
  if (secure) {
    // Authentication comes before the secret is fetched and before any content is read.
    bool authed = co_await ensurePageDeviceAuth();
    if (!authed) {
      loger().error("webview local file device auth failed " + where());
      co_return std::nullopt;
    }
    std::string secret = co_await options_.pages->accountSecret();
    // Up to this stored size the file is read and decrypted as a whole in memory; a larger one
    // gets a body source that works from the open file and the secret.
    if (size <= kFullCipherMaxStoredSize) {
      Bytes plain = fasterDecryptBytes(readWholeFile(open->fd(), size), secret);
      body = memoryBody(std::make_shared<const Bytes>(std::move(plain)));
    } else {
      body = maskedFileBody(std::move(open), size, secret);
    }
  } else {
    body = fileBody(std::move(open), size);
  }

  // Other requests may have changed the entry while this one waited.
  auto kept = keptFiles_.find(path);
  // The path alone is not enough: the entry may have been dropped, or opened again for a changed
  // file, and a type stored there would then belong to other content.
  const bool sameEntry = kept != keptFiles_.end() && kept->second.file == file;
  if (!secure && sameEntry && !kept->second.type.empty() && kept->second.name == name) {
    co_return ResolvedLocalFileAsset{kept->second.type, std::move(body)};
  }
  const std::size_t headSize = static_cast<std::size_t>(std::min<std::int64_t>(body->size(), 12));
  // The first bytes, at most 12, are read through the body and not from the file, so for a secure
  // page the type is judged from decrypted content. A shorter file simply gives fewer bytes.
  Bytes head = readRange(*body, 0, headSize);
  auto found = lookupMimeType(name, head.data(), head.size());
  std::string type = found ? *found : detectMimeType(name);
  // A file changed within the last second keeps no type: a second change in
  // the same tick of the file system's clock would leave its times as they were.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds are compared first, then nanoseconds. A file changed at 100.9 s is not settled
  // at 101.2 s, since the seconds differ by 1 but 0.2 is below 0.9; at 101.95 s it is.
  const bool settled = now.tv_sec - file.ctimeSec > 1 ||
                       (now.tv_sec - file.ctimeSec == 1 && now.tv_nsec >= file.ctimeNsec);
  // Types of secure files are never kept, so their type is worked out again for each request.
  if (!secure && settled && sameEntry) {
    kept->second.name = name;
    kept->second.type = type;
  }
  co_return ResolvedLocalFileAsset{std::move(type), std::move(body)};
}

// Returns an open descriptor for the path, reusing a kept one when possible, and fills `identity`
// with the file's device, inode, size and times. On nullptr the caller must not use `identity`.
std::shared_ptr<const OpenFile> LocalRequestHandler::openPageFile(const std::string& path,
                                                                  FileIdentity& identity) {
  auto identityOf = [](const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec};
  };
  const auto now = TimerClock::now();
  struct stat st {};
  auto kept = keptFiles_.find(path);
  if (kept != keptFiles_.end()) {
    // The kept descriptor is the file at the path only while the path names
    // the same inode, unchanged; anything else opens the path again.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identityOf(st) == kept->second.file) {
      kept->second.used = now;
      identity = kept->second.file;
      return kept->second.open;
    }
    keptFiles_.erase(kept);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto open = std::make_shared<const OpenFile>(fd);
  // The check is made on the opened descriptor, not on the path, so the identity describes exactly
  // the file that will be read. Directories and other special files are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  identity = identityOf(st);
  // At the limit the entry unused for the longest time makes room. The new path is not in the map
  // at this point, because a stale entry for it was erased above.
  if (keptFiles_.size() >= kKeptFiles) {
    auto oldest = std::min_element(keptFiles_.begin(), keptFiles_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    keptFiles_.erase(oldest);
  }
  // Name and type start empty; resolvePageLocalFileAsset fills them in once the type is known, and
  // an empty type means there is none to reuse.
  keptFiles_.emplace(path, KeptFile{identity, open, now, {}, {}});
  // One timer serves all entries, so it is started only when it is not already running.
  if (!keptFilesSweep_.active()) keptFilesSweep_.start(kKeptFileIdle, [this] { closeUnusedPageFiles(); });
  return open;
}

// Drops entries idle for the full period and sets the timer for the moment the next one is due.
// With a sweep at 10 s and an entry last used at 7 s, the next sweep comes 7 s later, at 17 s.
// Once the map is empty the timer stays off until openPageFile starts it again.
void LocalRequestHandler::closeUnusedPageFiles() {
  const auto now = TimerClock::now();
  auto next = now + kKeptFileIdle;
  for (auto it = keptFiles_.begin(); it != keptFiles_.end();) {
    if (now - it->second.used >= kKeptFileIdle) {
      it = keptFiles_.erase(it);
    } else {
      next = std::min(next, it->second.used + kKeptFileIdle);
      ++it;
    }
  }
  if (!keptFiles_.empty()) keptFilesSweep_.start(next - now, [this] { closeUnusedPageFiles(); });
}

}  // namespace vellari

// ---------------------------------------------------------------------------
// The server: binds the listener once per process and hands it the handler.

namespace vellari {

namespace {

// Gives 64 hex digits from 32 random bytes. Without secure random bytes it throws, so no server
// object is created with a predictable cookie.
std::string randomCookieValue() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no secure random source for the session cookie");
  }
  return hexEncode(ByteView(bytes.data(), bytes.size()));
}

}  // namespace

// State shared between the server object and its running start or stop. The cookie is made once
// with this object, so it stays the same when the listener is stopped and started again.
struct WebviewLocalServer::Impl {
  LocalServerOptions options;
  std::string cookie = randomCookieValue();
  std::shared_ptr<LoopbackHttpListener> listener;
  std::shared_ptr<LocalRequestHandler> handler;
  std::optional<std::string> origin;
  SharedPending<std::string> start;
};

WebviewLocalServer::WebviewLocalServer(LocalServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

WebviewLocalServer::~WebviewLocalServer() = default;

std::optional<std::string> WebviewLocalServer::origin() const { return impl_->origin; }

// Gives 0 while no listener is bound.
std::uint16_t WebviewLocalServer::port() const {
  return impl_->listener ? impl_->listener->port() : 0;
}

const std::string& WebviewLocalServer::sessionCookieValue() const { return impl_->cookie; }

// Returns the origin, binding the listener first if needed. Callers that arrive during a start
// wait on the same pending result, and a failed start is logged and rethrown to the caller.
Task<std::string> WebviewLocalServer::ensureStarted() {
  if (impl_->origin) co_return *impl_->origin;
  // The coroutine holds its own reference, so the state outlives the server object if that is
  // destroyed during the wait.
  auto impl = impl_;
  try {
    auto producer = [impl]() -> Task<std::string> {
      auto listener = LoopbackHttpListener::bind(std::chrono::seconds(30));
      // The handler can be built only after the bind, because its origin and Host checks need the
      // actual port.
      auto handler =
          std::make_shared<LocalRequestHandler>(impl->options, listener->port(), impl->cookie);
      listener->serve([handler](LocalHttpRequest request) { return handler->handle(std::move(request)); });
      impl->listener = listener;
      impl->handler = handler;
      impl->origin = handler->origin();
      loger().info("webview localhost server started " + mapToDisplayString(Json{{"origin", *impl->origin}}));
      co_return *impl->origin;
    };
    std::string origin = co_await impl->start.get(producer);
    co_return origin;
  } catch (...) {
    // A later call tries again.
    impl->start.reset();
    loger().error("webview localhost server start failed", std::current_exception());
    throw;
  }
}

// Clearing the origin and the pending start is what lets a later ensureStarted bind anew; with
// either left in place it could hand out the address of the closed listener.
Task<void> WebviewLocalServer::stop() {
  auto impl = impl_;
  if (impl->listener) co_await impl->listener->close();
  impl->listener.reset();
  impl->origin.reset();
  impl->start.reset();
}

WebviewLocalServer& webviewLocalServer() {
  // Allocated and never deleted, so the server stays usable for code that runs while static
  // objects are being destroyed at exit.
  static WebviewLocalServer* server = new WebviewLocalServer();
  return *server;
}

}  // namespace vellari
