// The Dropbox client: files by path through the Dropbox API version 2, every
// call a POST, the arguments of content calls as JSON in the
// "Dropbox-API-Arg" header. Files up to the single-request limit go up in
// one upload call; larger ones through an upload session (start, appends,
// finish), holding one chunk of a local file in memory at a time.
#pragma once

#include "plugins/cloud_drive/oauth_drive.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vellari {

// Where the client sends its requests; tests point both at loopback fakes.
struct DropboxHosts {
  // RPC calls and the token endpoint ("/oauth2/token").
  std::string api = kDropboxApiOrigin;
  // Downloads and uploads.
  std::string content = "https://content.dropboxapi.com";
};

struct DropboxLimits {
  // Files up to this size go up in one upload call.
  std::uint64_t singleRequestMax = 104857600;  // 100 MiB
  // The first slice of a session started from bytes in memory.
  std::size_t firstSlice = 67108864;  // 64 MiB
  // The appended slices from memory, and the chunks of a local file.
  std::size_t slice = 33554432;  // 32 MiB
};

// Configuration: the keys of oauthDriveConfigKeys(dropboxOAuthProfile()).
class DropboxClient : public OAuthDriveClient {
 public:
  explicit DropboxClient(const Json& config, DropboxHosts hosts = {}, DropboxLimits limits = {});

  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The same download, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // The download call with a Range header: the content host answers 206
  // with just those bytes.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<void> putObject(std::string path, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string path) override;
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

  // The normalised path with a leading "/", or "" for the root.
  std::string dropboxPath(std::string_view path) const;
  // {"path", "mode": "overwrite", "autorename": false, "mute": true,
  // "strict_conflict": false}
  Json commitArg(std::string_view path) const;
  // The header form of a call's argument: JSON with every character outside
  // ASCII escaped as \uXXXX, since a header carries no other bytes.
  static std::string apiArg(const Json& arg);
  // The argument of a session's finish: the cursor and the commit argument.
  Json finishArg(const std::string& id, std::uint64_t offset, std::string_view path) const;

 private:
  static DriveRequest callOptions(HttpHeaders headers, HttpBody body, ResponseType responseType,
                                  std::set<int> allowedStatusCodes = {});
  Task<HttpResponse> call(std::string address, DriveRequest options);
  // The download call of `path`, of the byte range `range` (a Range header
  // value) unless it is empty; nothing when the drive holds no file there.
  // With `sink`, a 2xx body goes there while it arrives.
  Task<std::optional<HttpResponse>> download(const std::string& path, ResponseType responseType,
                                             const std::string& range, std::shared_ptr<ByteSink> sink = nullptr);
  Task<void> ensureParentDirs(const std::string& path);
  Task<void> uploadSmallObject(std::string bytes, const std::string& path);
  Task<std::string> startSession(std::string bytes);
  Task<void> uploadLargeObject(std::string bytes, const std::string& path);
  Task<void> uploadLargeFile(const UploadSource& localFile, const std::string& path, std::uint64_t size);

  DropboxHosts hosts_;
  DropboxLimits limits_;
};

}  // namespace vellari
