// WebDAV servers (a server by its address, the services reached through a
// named preset, NAS systems) with the plain methods GET, PUT, DELETE and
// MKCOL, authenticated with a bearer token or Basic credentials.
#pragma once

#include "plugins/cloud_drive/cloud_drive.h"
#include "plugins/webdav/webdav_presets.h"

#include <optional>
#include <string>

namespace vellari {

// A client of one WebDAV tree (see PathCloudDriveClient). Keys:
// endpoint (baseUrl, url), else the preset address its channel chose, else
// the address of preset (provider, "jianguoyun" or "123pan" in any case)
// as older stored configurations name it, else "Missing config:
// endpoint/baseUrl/url"; accessToken (bearerToken, token); username (user)
// with password (appPassword); baseDir (rootPath). There is no token
// refresh.
class WebDAVClient : public PathCloudDriveClient {
 public:
  explicit WebDAVClient(Json config, std::optional<std::string> presetAddress = std::nullopt);

  // GET; 404 gives nothing.
  Task<std::optional<std::string>> getObject(std::string path,
                                             std::optional<ChannelResponseType> responseType) override;
  // The same GET, its body received straight into the buffer handed out.
  Task<std::optional<Bytes>> getObjectBytes(std::string path, ChannelResponseType responseType) override;
  // The same GET, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // A GET with a Range header; 404 gives nothing.
  Task<std::optional<std::string>> getObjectRange(std::string path, std::uint64_t offset,
                                                  std::uint64_t length) override;
  // MKCOL of every ancestor, then one PUT of the bytes.
  Task<void> putObject(std::string bytes, std::string path) override;
  // MKCOL of every ancestor, then one PUT with the file streamed from disk
  // (never held in memory).
  Task<void> putFile(std::string localFile, std::string path) override;
  // DELETE; 404 is no failure.
  Task<void> delObject(std::string path) override;
  // DELETE of the collection; the server removes what is in it.
  Task<void> removeDir(std::string path) override;

  // The base address without its one trailing "/".
  std::string endpoint() const;
  // The preset's address, or nothing.
  std::optional<std::string> presetEndpoint() const;
  // The bearer token, else Basic of user name and password, else no header.
  HttpHeaders authHeaders() const;
  // endpoint() + "/" + the encoded segments of the path (normalised unless
  // `alreadyNormalized`, then only trimmed of slashes).
  std::string buildUri(std::string_view path, bool alreadyNormalized = false) const;

 private:
  // MKCOL of each ancestor of the normalised path, outermost first; 405 (the
  // collection exists) is no failure, every other refusal fails the write.
  Task<void> ensureParentDirs(const std::string& path);
  DriveRequest request(ResponseType responseType) const;
  std::optional<std::string> presetAddress_;
};

}  // namespace vellari
