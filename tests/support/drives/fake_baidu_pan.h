// A loopback stand-in of Baidu Pan's open file interface, written from the
// client's protocol, on four servers as the service splits it:
//   api       "/rest/2.0/xpan/file" (list, create, precreate, filemanager
//             delete) and "/rest/2.0/xpan/multimedia" (filemetas with dlink);
//   upload    "/rest/2.0/pcs/superfile2" (upload of one part of a precreate);
//   download  the dlink addresses, which answer 302 to the content host;
//   content   the redirect target, serving the bytes for a one-time ticket
//             (just the range of a Range header: 206, or 416 past the end).
// Every request to the first three carries "access_token" in its query: a
// missing or wrong token is refused (errno -6 from the api, 403 from the
// others), an expired one too (errno 111, 401). The dlink host also wants the
// user agent "pan.baidu.com". Failures of the api are an "errno" other than 0
// in a 200 reply: -8 for an item that exists, -9 for one that does not.
// Uploads keep the service's rules: parts numbered from 0 whose MD5 digests
// must match the precreate's block list, and a create that checks them and
// replaces the file (rtype 3). Folders are created one at a time; a file or
// folder whose parent folder is missing is refused (errno 2). The app folder
// "/apps/<app name>" exists from the start.
#pragma once

#include "support/loopback_http_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari::test {

class FakeBaiduPan {
 public:
  using Json = nlohmann::ordered_json;

  explicit FakeBaiduPan(std::string appName = "vellari");
  ~FakeBaiduPan();
  FakeBaiduPan(const FakeBaiduPan&) = delete;
  FakeBaiduPan& operator=(const FakeBaiduPan&) = delete;

  std::string apiOrigin() const;
  std::string uploadOrigin() const;
  std::string downloadOrigin() const;
  std::string contentOrigin() const;

  // The valid token pair.
  std::string accessToken() const;
  std::string refreshToken() const;
  // The current access token is refused as expired until a refresh.
  void expireAccessToken();
  // A refresh through the app's web service: a new access token (the earlier
  // one expires) as {"accessToken", "expiresIn"}; nullopt for a refresh
  // token that is not the current one.
  std::optional<Json> refresh(const std::string& refreshToken);
  // "expiresIn" of the refresh replies; null leaves it out.
  void setRefreshExpiresIn(Json seconds);

  // Seeds a file (its parent folders are created).
  void putFile(const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  // Every folder and file path, in order.
  std::vector<std::string> paths() const;
  // Upload ids of precreates that no create finished.
  std::size_t openUploads() const;

  struct Seen {
    // "api", "upload", "download" or "content".
    std::string host;
    LoopbackRequest request;
  };
  std::vector<Seen> requests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const;
  // "<host> <METHOD> <path> <method query parameter>" of every request, in
  // order, for readable checks of a request sequence.
  std::vector<std::string> lines() const;
  void clearRequests();

 private:
  struct Item {
    bool folder = false;
    std::string content;
    std::int64_t fsId = 0;
  };
  struct Upload {
    std::string path;
    std::uint64_t size = 0;
    std::vector<std::string> blocks;
    std::map<int, std::string> parts;
  };

  LoopbackResponse handleApi(const LoopbackRequest& request);
  LoopbackResponse handleUpload(const LoopbackRequest& request);
  LoopbackResponse handleDownload(const LoopbackRequest& request);
  LoopbackResponse handleContent(const LoopbackRequest& request);
  // Nullopt when the query's token is the current one, else its refusal
  // (`api`: an errno reply; else an HTTP refusal).
  std::optional<LoopbackResponse> checkToken(const std::map<std::string, std::string>& query, bool api) const;
  LoopbackResponse list(const std::map<std::string, std::string>& query);
  LoopbackResponse create(const std::map<std::string, std::string>& fields);
  LoopbackResponse precreate(const std::map<std::string, std::string>& fields);
  LoopbackResponse remove(const std::map<std::string, std::string>& fields);
  LoopbackResponse fileMetas(const std::map<std::string, std::string>& query);
  void record(const std::string& host, const LoopbackRequest& request);
  bool parentIsFolder(const std::string& path) const;
  void addFolders(const std::string& path);

  std::string appName_;
  mutable std::mutex mu_;
  std::string access_ = "baidu-access-1";
  std::string refresh_ = "baidu-refresh-1";
  std::set<std::string> expired_;
  int generation_ = 1;
  Json expiresIn_ = 2592000;
  std::map<std::string, Item> items_;
  std::map<std::string, Upload> uploads_;
  // One-time tickets of the content host: ticket -> path.
  std::map<std::string, std::string> tickets_;
  std::int64_t nextFsId_ = 1000;
  int nextUpload_ = 1;
  int nextTicket_ = 1;
  std::vector<Seen> seen_;
  std::vector<LoopbackDownload> downloads_;
  std::unique_ptr<LoopbackHttpServer> api_, upload_, download_, content_;
};

}  // namespace vellari::test
