// A loopback stand-in of Aliyun Drive's file interface (the drive service's
// JSON calls, each a POST of a JSON object to "/v2/file/<call>" with the
// query parameter domain_id), written from the client's protocol, on three
// servers: the api, the part-upload host and the download host. Items are
// addressed by file id inside one drive, from the root "root":
//   list         pages of at most `limit` (100 at most) children, by name,
//                with "next_marker";
//   create       folders with check_name_mode "refuse" (an existing item of
//                the name is handed back with "exist": true); files with
//                "overwrite" and a part list: the upload addresses of the
//                parts (of the first setCreateUrlLimit ones), and an upload
//                that replaces the item of that name only when it completes,
//                so the old content stays readable until then;
//   get_upload_url  the upload addresses of the listed parts;
//   complete     joins the parts (each uploaded, the etags given matching);
//   get          an item with a one-time "download_url" for files (which
//                serves just the range of a Range header: 206, or 416 past
//                the end);
//   delete       an item and everything below it (204).
// Every api call needs "authorization: Bearer <token>": a missing or wrong
// token answers 401 AccessTokenInvalid, an expired one 401
// AccessTokenExpired. A wrong domain id or drive id is refused too. The
// upload and download addresses are signed in their query, as pre-signed
// storage addresses are: a request to them that carries an authorization
// header or (for uploads) a Content-Type is refused.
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

class FakeAliyunDrive {
 public:
  using Json = nlohmann::ordered_json;

  FakeAliyunDrive(std::string domainId = "bj29", std::string driveId = "drive-9");
  ~FakeAliyunDrive();
  FakeAliyunDrive(const FakeAliyunDrive&) = delete;
  FakeAliyunDrive& operator=(const FakeAliyunDrive&) = delete;

  // The api's base address ("http://127.0.0.1:<port>").
  std::string endpoint() const;
  const std::string& domainId() const { return domainId_; }
  const std::string& driveId() const { return driveId_; }
  std::string accessToken() const;
  // The current token is refused as expired from now on; a new one is valid.
  std::string renewAccessToken();

  // A create hands out upload addresses for at most this many parts; the
  // rest come from get_upload_url.
  void setCreateUrlLimit(std::size_t parts);
  // The next PUT of a part is refused with this status and stores nothing.
  void refuseNextPartUpload(int status);

  // Seeds a file by path from the root (folders created on the way); gives
  // its file id.
  std::string putFile(const std::string& path, std::string content);
  // Content of the file at the path from the root, if any.
  std::optional<std::string> file(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  // The file id of the item at the path from the root, if any.
  std::optional<std::string> fileId(const std::string& path) const;
  // Every item's path from the root, in order.
  std::vector<std::string> paths() const;
  // Created files whose upload did not complete.
  std::size_t openUploads() const;

  struct Seen {
    // "api", "upload" or "download".
    std::string host;
    LoopbackRequest request;
  };
  std::vector<Seen> requests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const;
  // "<host> <METHOD> <path>" of every request, in order.
  std::vector<std::string> lines() const;
  void clearRequests();

 private:
  struct Item {
    std::string id;
    std::string parent;
    std::string name;
    bool folder = false;
    std::string content;
  };
  struct Upload {
    std::string fileId;  // the item it replaces, or the new one it creates
    std::string parent;
    std::string name;
    std::map<int, std::int64_t> partSizes;
    std::map<int, std::string> parts;
  };

  LoopbackResponse handleApi(const LoopbackRequest& request);
  LoopbackResponse handleUpload(const LoopbackRequest& request);
  LoopbackResponse handleDownload(const LoopbackRequest& request);
  LoopbackResponse list(const Json& body);
  LoopbackResponse create(const Json& body);
  LoopbackResponse getUploadUrl(const Json& body);
  LoopbackResponse complete(const Json& body);
  LoopbackResponse get(const Json& body);
  LoopbackResponse remove(const Json& body);
  Json itemJson(const Item& item) const;
  Json partUrls(const std::string& uploadId, const Json& parts, std::size_t limit);
  const Item* childNamed(const std::string& parent, const std::string& name) const;
  std::optional<std::string> idOfPath(const std::string& path) const;
  std::string pathOf(const Item& item) const;

  std::string domainId_, driveId_;
  mutable std::mutex mu_;
  std::string token_ = "pds-access-1";
  std::set<std::string> expired_;
  int generation_ = 1;
  std::size_t createUrlLimit_ = 10000;
  std::optional<int> refusePart_;
  std::map<std::string, Item> items_;
  std::map<std::string, Upload> uploads_;
  // One-time download tickets: ticket -> file id.
  std::map<std::string, std::string> tickets_;
  int nextId_ = 1;
  std::vector<Seen> seen_;
  std::vector<LoopbackDownload> downloads_;
  std::unique_ptr<LoopbackHttpServer> api_, upload_, download_;
};

}  // namespace vellari::test
