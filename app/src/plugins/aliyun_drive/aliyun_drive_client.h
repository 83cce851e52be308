// The client of Aliyun Drive through the drive service's JSON calls (every
// call a POST of a JSON object to "/v2/file/<call>"): paths are resolved to
// file ids by walking names from the root file id, files are created with
// their part list, the parts go to the upload addresses the service hands
// out, and the upload is completed.
#pragma once

#include "plugins/cloud_drive/cloud_drive.h"
#include "plugins/common/file_chunks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The service's public address, when the configuration names none.
inline constexpr const char* kAliyunDriveEndpoint = "https://api.aliyundrive.com";

// What Aliyun Drive reads from its configuration.
struct AliyunDriveOptions : DriveOptions {
  // driveId (drive_id), accessToken (token), domainId (domain_id): required,
  // in this order.
  std::string driveId;
  std::string accessToken;
  std::string domainId;
  // endpoint (apiEndpoint); default: the client's.
  std::optional<std::string> endpoint;
  // rootFileId (root_file_id); default "root".
  std::optional<std::string> rootFileId;
};

// Aliyun Drive's table of keys, with the base folder (baseDir, rootPath).
const ConfigTable<AliyunDriveOptions>& aliyunDriveConfigKeys();

// Configuration: aliyunDriveConfigKeys(); the endpoint loses one trailing
// "/". The token is static: an expired one fails with 401. The upload and
// download addresses are pre-signed and get no authorization header.
class AliyunDriveClient : public PathCloudDriveClient {
 public:
  explicit AliyunDriveClient(AliyunDriveOptions options, std::string defaultEndpoint = kAliyunDriveEndpoint);
  // The options read through aliyunDriveConfigKeys().
  explicit AliyunDriveClient(const Json& config, std::string defaultEndpoint = kAliyunDriveEndpoint);

  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The same download, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // The download address fetched with a Range header, which the download
  // host answers with just those bytes.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  // The file of that name is replaced when the upload completes (the create
  // call's overwrite mode), so a failed upload leaves the old file as it was.
  Task<void> putObject(std::string path, Bytes bytes) override;
  // The same in parts of 32 MiB, one in memory at a time.
  Task<void> putFile(UploadSource localFile, std::string path) override;
  // Nothing to do when the path resolves to nothing; the service deletes a
  // folder with its content.
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

  // {"part_number", "part_size"} from 1, every part `partSize` bytes but the
  // last; a size of 0 gives the one part of size 0.
  static Json buildPartInfoList(std::uint64_t size, std::uint64_t partSize = kDefaultFileChunkSize);

 private:
  const std::string& endpoint() const { return endpoint_; }
  const std::string& rootFileId() const { return rootFileId_; }
  // POST endpoint + path with domain_id, the bearer token and `body` as
  // JSON; the reply when it is a map, else an empty map. `repeatable`: the
  // call only reads or deletes, so it may be sent again.
  Task<Json> pdsPost(std::string path, Json body, bool repeatable = false);
  // The file id of the child `name` of `parent`, across the listing's
  // pages: only folders when onlyFolder is true, no folders when false. A
  // marker named twice, or more than kMaxListedEntries entries, fails.
  Task<std::optional<std::string>> findChild(std::string parent, std::string name, std::optional<bool> onlyFolder);
  Task<std::optional<std::string>> resolveFileId(const std::string& path);
  // The reply of the file's download address, of the byte range `range` (a
  // Range header value) unless it is empty; nothing when there is no file.
  // With `sink`, a 2xx body goes there while it arrives.
  Task<std::optional<HttpResponse>> download(const std::string& path, ResponseType responseType,
                                             const std::string& range, std::shared_ptr<ByteSink> sink = nullptr);
  // The parent of the last segment, its folders found or created.
  Task<std::string> ensureParentFolder(const std::vector<std::string>& segments);
  Task<std::string> createFolder(std::string parent, std::string name);
  Task<void> deleteFile(std::string fileId);
  // The create call of a file of these parts; its reply, checked for the
  // file and upload ids.
  Task<Json> createFile(std::string parent, std::string name, Json parts);
  // PUT of one part to its pre-signed address; the etag of the reply, else
  // the part information's.
  Task<std::string> uploadPart(const Json& partInfo, std::string bytes);

  AliyunDriveOptions options_;
  std::string endpoint_;
  std::string rootFileId_;
};

}  // namespace vellari
