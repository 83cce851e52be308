// The client of Baidu Pan's open file interface: files live in the app folder
// "/apps/<app name>", uploads go in three steps (precreate, the parts,
// create) with the MD5 digests of the parts, downloads through the link that
// the file's metadata hands out. The service reports failures in the "errno"
// of its JSON replies, which the client checks after every call.
#pragma once

#include "plugins/cloud_drive/oauth_drive.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari {

// Where the service lives; tests point both at loopback stand-ins.
struct BaiduPanHosts {
  // "/rest/2.0/xpan/file" and "/rest/2.0/xpan/multimedia".
  std::string api = "https://pan.baidu.com";
  // "/rest/2.0/pcs/superfile2".
  std::string upload = "https://d.pcs.baidu.com";
};

// What Baidu Pan reads from its configuration besides the OAuth keys.
struct BaiduPanOptions : OAuthDriveOptions {
  // appName (appFolderName); default "vellari".
  std::optional<std::string> appName;
};

// Baidu Pan's table of keys: oauthDriveConfigKeys(baiduPanOAuthProfile())
// and the app name.
const ConfigTable<BaiduPanOptions>& baiduPanConfigKeys();

// Configuration: baiduPanConfigKeys(): accessToken (token), refreshToken,
// expiresAt (expireAt, expires_at), appName (appFolderName; default
// "vellari"), baseDir (rootPath). The access token travels in the query of every request (the
// service knows no other way); the HTTP client's error texts and the logs
// never show a query. A token due for refresh is renewed through the app's
// own web service; there is no retry after 401.
class BaiduPanClient : public OAuthDriveClient {
 public:
  explicit BaiduPanClient(BaiduPanOptions options, BaiduPanHosts hosts = {});
  // The options read through baiduPanConfigKeys().
  explicit BaiduPanClient(const Json& config, BaiduPanHosts hosts = {});

  // Null when the folder listing has no such file (a missing folder
  // included).
  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The same download, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // The dlink download with a Range header, which the content host answers
  // with just those bytes.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  // One part, whatever the size.
  Task<void> putObject(std::string path, Bytes bytes) override;
  // Parts of 32 MiB, the file read twice (digests, then upload); an empty
  // file goes up as one empty part, as empty bytes do.
  Task<void> putFile(UploadSource localFile, std::string path) override;
  // errno -9 or 31066 (nothing there) counts as done; the service deletes a
  // folder with its content.
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

  // "/apps/" + the app name, then "/" + normalizePath(path) when that is
  // not empty.
  std::string remotePath(std::string_view path) const;
  // "/" + all segments but the last when there are two or more, else "/".
  static std::string dirname(std::string_view remote);
  // The last segment, or "".
  static std::string basename(std::string_view remote);
  // The dlink with any access_token of its own left out (the token is added
  // as a query parameter of the request).
  static std::string downloadAddress(std::string_view dlink);

 protected:
  // POST "/api/oauth/baidu-pan/refresh" {"refresh_token"} through the web
  // service's client; the envelope's data.
  Task<Json> requestTokenRefresh(std::string refreshToken) override;

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Fails with HttpError (status 400, the reply as its body) when `reply`
  // is a map whose "errno" is not the number 0, unless the caller accepts
  // that number.
  static void ensureBaiduSuccess(const HttpRequest& request, const HttpResponse& reply, bool ignoreExists = false,
                                 bool ignoreNotFound = false);
  // A request to `address` whose query is `query` followed by access_token.
  Task<HttpRequest> tokenRequest(std::string method, std::string address, Query query);
  // POST "/rest/2.0/xpan/file" with `query` and the form `fields`; the
  // reply when it is a map, else an empty map.
  Task<Json> formPost(Query query, Fields fields, bool ignoreExists = false);
  Task<std::optional<Json>> resolveFsId(const std::string& path);
  // The reply of the file's dlink download, of the byte range `range` (a
  // Range header value) unless it is empty; nothing when there is no file.
  // With `sink`, a 2xx body goes there while it arrives.
  Task<std::optional<HttpResponse>> download(const std::string& path, ResponseType responseType,
                                             const std::string& range, std::shared_ptr<ByteSink> sink = nullptr);
  Task<void> ensureParentDirs(const std::string& remote);
  // precreate with the digests; the upload id.
  Task<std::string> precreate(const std::string& remote, std::uint64_t size, const std::string& blockList);
  Task<void> uploadPart(const std::string& remote, const std::string& uploadId, int partseq, std::string bytes);
  Task<void> createFile(const std::string& remote, std::uint64_t size, const std::string& uploadId,
                        const std::string& blockList);

  BaiduPanHosts hosts_;
  // "/apps/" + the app name.
  std::string appFolder_;
};

}  // namespace vellari
