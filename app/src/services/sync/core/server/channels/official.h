// The storage target of accounts that sync with the app's own service
// (channel id "0"): every file operation is one request to the web
// service's "/api/sync/channel" route, authorised with the account's
// sign-in token.
#pragma once

#include "services/sync/core/server/channels/base.h"

#include <memory>
#include <optional>
#include <string>

namespace vellari {

class HttpClient;

class OfficialChannel : public BaseChannel {
 public:
  explicit OfficialChannel(std::string accountId);

  // The stored bytes, the reply's "data" for a reply envelope with code 0,
  // or nothing when the service says "Failed to get file". The response
  // type is not used.
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> responseType = std::nullopt) override;
  Task<void> updateFile(std::string path, Bytes bytes) override;
  Task<void> updateFileFromFile(std::string path, std::string localFile) override;
  // The source streamed as the form's file part.
  Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source) override;
  Task<void> delFile(std::string path) override;
  // The account's own folder ("vellari/DATA/<accountId>") is cleared by
  // removing each folder of the sync layout and the probe file.
  Task<void> removeDir(std::string path) override;
  // The round-trip probe (resolution never asks the own service for one,
  // but every channel answers it).
  Task<bool> ping(std::string path) override;

  // The key the service addresses files by: `path` without the prefix
  // "vellari/DATA/<accountId>/", or `path` whole when it lies elsewhere.
  std::string _toOfficialKey(const std::string& path) const;

  // A reply envelope read from a body: an object already decoded, a text or
  // bytes whose first non-blank character is "{" and which decode (strict
  // UTF-8 for bytes) to a JSON object; nothing otherwise.
  static std::optional<Json> _tryDecodeOfficialPayload(const Json& body);
  static std::optional<Json> _tryDecodeOfficialPayload(const std::string& bytes);
  // The envelope's "data" when its code is "0"; null for a missing file
  // (with missingFileAsNull, a message containing "Failed to get file");
  // otherwise AppException(code or "system", message, data).
  static Json _unwrapOfficialPayload(const Json& payload, bool missingFileAsNull = false);

 private:
  Task<std::unique_ptr<HttpClient>> _createHttpClient() const;
  Task<std::string> _getAuthToken() const;
  ChannelFile _unwrapFileResponse(const std::string& body) const;
  static void _ensureCommandSucceeded(const std::string& body);
  Task<void> sendCommand(std::string operation, std::string path, int kind, Bytes bytes, UploadSource localFile);
  // The failure mapping of every operation: the key and the own service's
  // fallback code.
  static ChannelErrorOptions options(const std::string& path);
};

}  // namespace vellari
