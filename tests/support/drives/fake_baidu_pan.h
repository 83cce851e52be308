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

#include "support/drives/fake_drive_tree.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari::test {

class FakeBaiduPan {
 public:
  using Json = nlohmann::ordered_json;

  explicit FakeBaiduPan(std::string appName = "vellari");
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
  std::optional<std::string> file(const std::string& path) const { return drive_.file(path); }
  bool isFolder(const std::string& path) const { return drive_.isFolder(path); }
  // Every folder and file path, in order.
  std::vector<std::string> paths() const;
  // Upload ids of precreates that no create finished.
  std::size_t openUploads() const { return drive_.openSessions(); }

  // The host is "api", "upload", "download" or "content".
  using Seen = FakeDriveTree::Seen;
  std::vector<Seen> requests() const { return drive_.requests(); }
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const { return drive_.downloads(); }
  // "<host> <METHOD> <path> <method query parameter>" of every request, in
  // order, for readable checks of a request sequence.
  std::vector<std::string> lines() const;
  void clearRequests() { drive_.clearRequests(); }

 private:
  using Tree = FakeDriveTree::Tree;
  using Item = FakeDriveTree::Item;

  LoopbackResponse handleApi(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse handleUpload(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse handleDownload(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse handleContent(const LoopbackRequest& request, Tree& tree);
  // Nullopt when the query's token is the current one, else its refusal
  // (`api`: an errno reply; else an HTTP refusal).
  std::optional<LoopbackResponse> checkToken(const std::map<std::string, std::string>& query, bool api) const;
  LoopbackResponse list(const std::map<std::string, std::string>& query, Tree& tree);
  LoopbackResponse create(const std::map<std::string, std::string>& fields, Tree& tree);
  LoopbackResponse precreate(const std::map<std::string, std::string>& fields, Tree& tree);
  LoopbackResponse remove(const std::map<std::string, std::string>& fields, Tree& tree);
  LoopbackResponse fileMetas(const std::map<std::string, std::string>& query, Tree& tree);

  std::string appName_;
  // Under the drive's lock.
  std::string access_ = "baidu-access-1";
  std::string refresh_ = "baidu-refresh-1";
  std::set<std::string> expired_;
  int generation_ = 1;
  Json expiresIn_ = 2592000;
  // Item ids are the fs ids.
  FakeDriveTree drive_;
  LoopbackHttpServer* api_ = nullptr;
  LoopbackHttpServer* upload_ = nullptr;
  LoopbackHttpServer* download_ = nullptr;
  LoopbackHttpServer* content_ = nullptr;
};

}  // namespace vellari::test
