// The loopback HTTP server of the web view: the packaged web application,
// the files attached to pages (with byte ranges) and remote images through
// the disk cache. The request logic (`LocalRequestHandler`) knows nothing of
// sockets; `WebviewLocalServer` only carries requests to it and answers back.
#pragma once

#include "components/webview/utils/body_source.h"
#include "components/webview/utils/http_message.h"
#include "runtime/async.h"
#include "runtime/task.h"
#include "services/webview_image_cache/webview_image_cache.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellari {

class DeviceAuth;

// A byte range of a page file: start and end, both inclusive.
struct HttpByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;

  // The first range of a "range" header against a file of `total` bytes,
  // clipped to the file; nullopt when the header is malformed or the range
  // cannot be satisfied (the answer is then 416).
  static std::optional<HttpByteRange> parse(std::string_view header, std::int64_t total);
  bool operator==(const HttpByteRange&) const = default;
};

// A page file ready to be answered: its type and its (decrypted) bytes.
struct ResolvedLocalFileAsset {
  std::string mimeType;
  std::shared_ptr<BodySource> body;
};

// What the page-file route needs to know about pages, behind an interface so
// that the route is tested without a database.
class PageFileSource {
 public:
  struct PageInfo {
    std::string type;
    // Asset id -> the file name the page gives it.
    std::map<std::string, std::string> assetNames;
  };
  virtual ~PageFileSource() = default;
  PageFileSource() = default;
  PageFileSource(const PageFileSource&) = delete;
  PageFileSource& operator=(const PageFileSource&) = delete;

  // The current account's page `pageId`, or nullopt when it has none.
  virtual Task<std::optional<PageInfo>> findPage(std::string pageId) = 0;
  // The current account's secret (the key of its encrypted files).
  virtual Task<std::string> accountSecret() = 0;
};

// The source that reads the local database.
std::shared_ptr<PageFileSource> databasePageFileSource();

using ImageResolver = std::function<Task<std::optional<CachedWebviewImage>>(std::string requestAddress)>;

struct LocalServerOptions {
  // Defaults: the local database, the process's image cache and its
  // device-owner authentication.
  std::shared_ptr<PageFileSource> pages;
  ImageResolver resolveImage;
  DeviceAuth* deviceAuth = nullptr;
};

// The name of the per-launch cookie that the page-file and image-cache
// routes require. The host puts it, with `WebviewLocalServer::sessionCookieValue`,
// into the web view's cookie store (host-only for 127.0.0.1, path "/",
// HttpOnly) before the first load.
inline constexpr const char* kLocalServerSessionCookieName = "vellari_session";

class LocalRequestHandler {
 public:
  // `port` is the one the server listens on: only requests whose Host is
  // 127.0.0.1:<port> or localhost:<port> are answered (others get 403).
  LocalRequestHandler(LocalServerOptions options, std::uint16_t port, std::string sessionCookie);

  // Answers one request; never throws (a failure becomes the 500 answer).
  Task<LocalHttpResponse> handle(LocalHttpRequest request);

  // The file of asset `assetId` of page `pageId` of the current account,
  // decrypted when the page is a secure document and the device owner
  // authenticated; nullopt when the file is missing or the owner refused.
  Task<std::optional<ResolvedLocalFileAsset>> resolvePageLocalFileAsset(std::string assetId,
                                                                        std::string pageId);
  // Device-owner authentication for the current account, remembered 60 s.
  Task<bool> ensurePageDeviceAuth();

  std::string origin() const;

 private:
  Task<LocalHttpResponse> route(const LocalHttpRequest& request, bool head);
  Task<LocalHttpResponse> pageFileRoute(const LocalHttpRequest& request, bool head,
                                        std::map<std::string, std::string> query);
  Task<LocalHttpResponse> imageCacheRoute(const LocalHttpRequest& request, bool head);
  Task<LocalHttpResponse> appShellRoute(std::string path, bool head);
  bool hostAllowed(const LocalHttpRequest& request) const;
  bool hasSessionCookie(const LocalHttpRequest& request) const;
  void addCommonHeaders(const LocalHttpRequest& request, LocalHttpResponse& response,
                        bool protectedRoute) const;

  // Page files are kept open between requests, with the type found for a
  // plain one: a media element reads one file in many ranges, each its own
  // request. An entry serves while the file at its path is the same file,
  // unchanged (device, inode, size and both times); a type is kept only for a
  // file not changed within the last second. An entry left unused for a while
  // is closed, so that a file deleted meanwhile gives its space back.
  struct FileIdentity {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct KeptFile {
    FileIdentity file;
    std::shared_ptr<const OpenFile> open;
    TimerClock::time_point used;
    // The file name the type was found for, and the type; empty until known.
    std::string name;
    std::string type;
  };
  // The open file at `path` and what it is, from the kept entry when the
  // path still names that file; nullptr when there is no regular file there.
  std::shared_ptr<const OpenFile> openPageFile(const std::string& path, FileIdentity& identity);
  void closeUnusedPageFiles();
  std::unordered_map<std::string, KeptFile> keptFiles_;
  OneShotTimer keptFilesSweep_;

  LocalServerOptions options_;
  std::uint16_t port_;
  std::string sessionCookie_;
};

class WebviewLocalServer {
 public:
  explicit WebviewLocalServer(LocalServerOptions options = {});
  ~WebviewLocalServer();
  WebviewLocalServer(const WebviewLocalServer&) = delete;
  WebviewLocalServer& operator=(const WebviewLocalServer&) = delete;

  // Starts the server on 127.0.0.1 with a port of the system's choosing at
  // the first call and gives its origin ("http://127.0.0.1:<port>"); later
  // calls give the same origin, calls during a start wait for it. A failed
  // start is logged and raised, and the next call tries again. Runs on the
  // app loop.
  Task<std::string> ensureStarted();
  // The origin while the server runs.
  std::optional<std::string> origin() const;
  std::uint16_t port() const;
  // The random value of this launch's session cookie.
  const std::string& sessionCookieValue() const;
  // Closes the listener and every connection (tests; the app never stops it).
  Task<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The server of the process, created at its first use.
WebviewLocalServer& webviewLocalServer();

}  // namespace vellari
