// WebDAV servers (a server by its address, the services reached through a
// named preset, NAS systems) with the plain methods GET, PUT, DELETE and
// MKCOL, authenticated with a bearer token or Basic credentials.
#pragma once

#include "plugins/cloud_drive/cloud_drive.h"
#include "plugins/webdav/webdav_presets.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// What a WebDAV target reads from its configuration.
struct WebDavOptions : DriveOptions {
  // endpoint (baseUrl, url)
  std::optional<std::string> endpoint;
  // preset (provider): "jianguoyun" or "123pan" in any case, as older
  // stored configurations name the service.
  std::optional<std::string> preset;
  // accessToken (bearerToken, token)
  std::optional<std::string> accessToken;
  // username (user) with password (appPassword)
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The WebDAV table of keys, with the base folder (baseDir, rootPath).
const ConfigTable<WebDavOptions>& webDavConfigKeys();

// A client of one WebDAV tree (see PathCloudDriveClient). The base address
// is the configured endpoint, else the preset address its channel chose,
// else the address of the stored preset, else the client is not built:
// "Missing config: endpoint/baseUrl/url". There is no token refresh.
class WebDAVClient : public PathCloudDriveClient {
 public:
  explicit WebDAVClient(const WebDavOptions& options, std::optional<std::string> presetAddress = std::nullopt);
  // The options read through webDavConfigKeys().
  explicit WebDAVClient(const Json& config, std::optional<std::string> presetAddress = std::nullopt);

  // GET; 404 gives nothing. For bytes and streams the body is received
  // straight into the buffer handed out.
  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The same GET, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // A GET with a Range header; 404 gives nothing.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  // One GET with all the ranges in its Range header. The reply may hold
  // them as multipart/byteranges, as one range that covers them, or as the
  // whole file (200); a range it does not show (a server that answers only
  // the first) is asked for on its own. 404 gives nothing.
  Task<std::optional<std::vector<Bytes>>> getObjectRanges(std::string path, std::vector<ByteRange> ranges) override;
  // One PUT of the bytes; the parent folders only when the server says
  // they are missing (see putCreatingParents).
  Task<void> putObject(std::string path, Bytes bytes) override;
  // The same with the source streamed (and masked, where it masks) as it is
  // sent, never held in memory.
  Task<void> putFile(UploadSource localFile, std::string path) override;
  // DELETE; 404 is no failure. Folders at or below the path are no longer
  // taken to exist.
  Task<void> delObject(std::string path) override;
  // DELETE of the collection; the server removes what is in it.
  Task<void> removeDir(std::string path) override;

  // The base address without its one trailing "/".
  const std::string& endpoint() const { return endpoint_; }
  // The bearer token, else Basic of user name and password, else no header.
  const HttpHeaders& authHeaders() const { return authHeaders_; }
  static HttpHeaders authHeaders(const WebDavOptions& options);
  // endpoint() + "/" + the encoded segments of the path (normalised unless
  // `alreadyNormalized`, then only trimmed of slashes).
  std::string buildUri(std::string_view path, bool alreadyNormalized = false) const;

  // Internal: which folders a run knows to exist (webdav_client.cpp).
  struct FolderKnowledge;

 private:
  // A write: PUT first. Only when the server answers that the parent is
  // missing (409 Conflict, or 404 as some servers do) are the missing
  // folders made (ensureParentDirs) and the PUT sent once more. When the run
  // already knows that the parent is missing (it made the folder above it,
  // empty, and not this one) the folders are made before the first PUT.
  // Folders known to exist are remembered for the run under way
  // (ChannelRunScope; for this client alone outside a run).
  Task<void> putCreatingParents(const std::string& path, const DriveRequest& put);
  // Makes the missing folders among `folders` (the addresses of a path's
  // ancestors, outermost first): walks up with MKCOL from the innermost
  // until one is made or exists (405), or reaches one the run knows, then
  // down again. A refusal other than 405, 409 or 404 fails the write, and so
  // does 409 or 404 for the outermost folder (the base address is missing).
  Task<void> ensureParentDirs(const std::vector<std::string>& folders);
  // The MKCOL's status: 2xx made, 405 exists, 409 or 404 parent missing;
  // any other refusal raises the HTTP client's HttpError.
  Task<HttpResponse> makeFolder(const std::string& address);
  DriveRequest request(ResponseType responseType) const;
  // The run's (or this client's) knowledge of the folders of this server
  // and authorization.
  FolderKnowledge& folders();
  const std::string& folderScope() const { return folderScope_; }
  std::shared_ptr<FolderKnowledge> ownFolders_;
  std::string endpoint_;
  HttpHeaders authHeaders_;
  std::string folderScope_;
};

}  // namespace vellari
