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

#include "support/drives/fake_drive_tree.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari::test {

class FakeAliyunDrive {
 public:
  using Json = nlohmann::ordered_json;

  FakeAliyunDrive(std::string domainId = "bj29", std::string driveId = "drive-9");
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
  std::optional<std::string> file(const std::string& path) const { return drive_.file(path); }
  bool isFolder(const std::string& path) const { return drive_.isFolder(path); }
  // The file id of the item at the path from the root, if any.
  std::optional<std::string> fileId(const std::string& path) const;
  // Every item's path from the root, in order.
  std::vector<std::string> paths() const { return drive_.paths(); }
  // Created files whose upload did not complete.
  std::size_t openUploads() const { return drive_.openSessions(); }

  using Seen = FakeDriveTree::Seen;
  std::vector<Seen> requests() const { return drive_.requests(); }
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const { return drive_.downloads(); }
  // "<host> <METHOD> <path>" of every request, in order.
  std::vector<std::string> lines() const { return drive_.lines(); }
  void clearRequests() { drive_.clearRequests(); }

 private:
  using Tree = FakeDriveTree::Tree;
  using Item = FakeDriveTree::Item;

  LoopbackResponse handleApi(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse handleUpload(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse handleDownload(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse list(const Json& body, Tree& tree);
  LoopbackResponse create(const Json& body, Tree& tree);
  LoopbackResponse getUploadUrl(const Json& body, Tree& tree);
  LoopbackResponse complete(const Json& body, Tree& tree);
  LoopbackResponse get(const Json& body, Tree& tree);
  LoopbackResponse remove(const Json& body, Tree& tree);
  Json itemJson(const Item& item) const;
  Json partUrls(const std::string& uploadId, const Json& parts, std::size_t limit);

  std::string domainId_, driveId_;
  // Under the drive's lock.
  std::string token_ = "pds-access-1";
  std::set<std::string> expired_;
  int generation_ = 1;
  std::size_t createUrlLimit_ = 10000;
  std::optional<int> refusePart_;
  FakeDriveTree drive_;
  LoopbackHttpServer* api_ = nullptr;
  LoopbackHttpServer* upload_ = nullptr;
  LoopbackHttpServer* download_ = nullptr;
};

}  // namespace vellari::test
