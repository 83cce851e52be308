// The Google Drive client: files by path inside the app's application-data
// space ("appDataFolder") through Drive API version 3. A path is resolved to
// a file id one segment at a time with name queries; files up to the
// single-request limit go up in one multipart (new file) or media (existing
// file) request, larger local files through a resumable upload session in
// chunks, one chunk in memory at a time.
#pragma once

#include "plugins/cloud_drive/oauth_drive.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// Where the client sends its requests; tests point both at loopback fakes.
struct GoogleDriveHosts {
  // The API host: "/drive/v3/files" and "/upload/drive/v3/files".
  std::string api = "https://www.googleapis.com";
  // The origin of the token endpoint ("/token").
  std::string oauth = kGoogleOAuthOrigin;
};

struct GoogleDriveLimits {
  // Files up to this size are read whole and sent in one request.
  std::uint64_t singleRequestMax = 104857600;  // 100 MiB
  // The chunk of a resumable upload (a multiple of 256 KiB).
  std::size_t chunkSize = 33554432;  // 32 MiB
};

// Configuration: the keys of oauthDriveConfigKeys(googleDriveOAuthProfile()),
// the base folder under rootPath alone.
class GoogleDriveClient : public OAuthDriveClient {
 public:
  explicit GoogleDriveClient(const Json& config, GoogleDriveHosts hosts = {}, GoogleDriveLimits limits = {});

  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The media download, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // The media download with a Range header.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<void> putObject(std::string path, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string path) override;
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

  // A text inside a quoted query value: "\" doubled, then "'" escaped.
  static std::string escapeQueryValue(std::string_view text);

  enum class ChildKind { folder, file, either };
  // How many matches of one name a lookup asks for.
  static constexpr int kLookupPageSize = 10;
  // The one item of this name and kind under the parent that every read and
  // write uses (newestMatch), or nothing.
  Task<std::optional<std::string>> findChild(std::string parentId, std::string name, ChildKind kind);
  // The id that a lookup takes among the listed `files`: the most recently
  // modified, the greater id between equal times; the others are logged once
  // per process and `lookup` ("<parent id>/<name>").
  static std::optional<std::string> newestMatch(const Json& files, const std::string& lookup);
  // The id of the item at `path` ("appDataFolder" for the space itself).
  Task<std::optional<std::string>> resolveFileId(std::string path);

 private:
  // The bytes as one upload: a new file in one multipart request, an
  // existing one replaced in place.
  Task<void> putContent(std::string path, std::string bytes);
  std::string filesUrl() const;
  std::string uploadUrl() const;
  Task<std::string> ensureParentFolder(const std::vector<std::string>& segments);
  Task<std::string> createFolder(const std::string& parentId, const std::string& name);
  Task<std::string> createResumableSession(const std::optional<std::string>& existingId, std::uint64_t size,
                                           const std::string& name, const std::string& parentId);
  Task<void> uploadResumableFile(const UploadSource& localFile, const std::string& session, std::uint64_t size);

  GoogleDriveHosts hosts_;
  GoogleDriveLimits limits_;
};

}  // namespace vellari
