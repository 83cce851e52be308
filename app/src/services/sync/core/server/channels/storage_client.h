// The two small interfaces behind which every provider of the object-store and
// path-drive families lives. A provider is one client class implementing one
// of them; the channel algorithms (object_store_channel.h, path_cloud_drive.h)
// are written once over these interfaces and know no provider.
#pragma once

#include "net/upload_source.h"
#include "runtime/app_loop.h"
#include "services/sync/core/server/channels/base.h"
#include "utils/byte_sink.h"
#include "utils/bytes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari {

// At most `length` bytes of a whole file from `offset` on; nothing stays nothing.
inline std::optional<Bytes> cutToRange(std::optional<Bytes> body, std::uint64_t offset, std::uint64_t length) {
  if (!body) return std::nullopt;
  if (offset >= body->size()) return Bytes();
  if (offset == 0 && length >= body->size()) return body;
  const auto from = body->begin() + static_cast<std::ptrdiff_t>(offset);
  const auto to = from + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, body->size() - offset));
  return Bytes(from, to);
}

// Hands a whole body to `sink` as one piece; a refusal fails.
inline void feedWholeBody(ByteSink& sink, ByteView body) {
  sink.restart(body.size);
  if (body.size != 0 && !sink.write(body.data, body.size))
    throw std::runtime_error("the receiver refused the body");
}

// One object of a listing. `key` is the object's key itself, as getObject and
// delObjects take it (a client decodes whatever escaping its listing uses).
// `info` holds the provider's fields ("key", size, ETag, ...) as listed.
struct ListedObject {
  std::string key;
  Json info = Json::object();
};

// A client of an object store (S3-compatible stores, HXS, COS, Azure Blob,
// Aliyun OSS).
//
// Loop: every operation runs on the app loop and is awaited there; a client
// never blocks the loop and starts no work that outlives the awaited call.
// Lifetime: a channel builds a new client for each of its operations and
// drops it when that operation ends, so nothing a client learns (addresses,
// tokens) outlives one operation. A client holds its own HTTP client, made by
// the provider HTTP client factory.
// Thread safety: none; a client is used by one operation on one thread.
// Failures: an HTTP status of 400 or more is the HTTP client's HttpError
// carrying the reply; a configuration that lacks a required key fails when
// the client is built, before any request, marked as a ClientConfigFailure
// so that the operation that built it fails with it. The channel maps every
// failure.
// Keys are object keys such as "vellari/DATA/u1/snapshots/manifest.json";
// a client tolerates (and drops) one leading "/".
class ObjectStoreClient {
 public:
  ObjectStoreClient() = default;
  virtual ~ObjectStoreClient() = default;
  ObjectStoreClient(const ObjectStoreClient&) = delete;
  ObjectStoreClient& operator=(const ObjectStoreClient&) = delete;

  // Every object whose key begins with `prefix`, exactly as given (no "/" is
  // added), in the store's listing order, across all pages of the listing.
  virtual Task<std::vector<ListedObject>> listDir(std::string prefix) = 0;
  // Deletes the objects with these keys. It is not an error if a key did not
  // exist; an empty list sends nothing.
  virtual Task<void> delObjects(std::vector<std::string> keys) = 0;
  // The object's bytes exactly as stored, or nothing when no object exists
  // at `key` (a missing object is never an error). `responseType` is the
  // kind the channel will hand out; the channel converts the bytes itself
  // (parseObjectResponse), so a client may ignore it.
  virtual Task<std::optional<Bytes>> getObject(std::string key, std::optional<ChannelResponseType> responseType) = 0;
  // At most `length` bytes of the object from `offset` on (fewer, or none,
  // where it ends sooner), or nothing when there is no object. The default
  // reads the object whole; a client that can ask for a range overrides it.
  virtual Task<std::optional<Bytes>> getObjectRange(std::string key, std::uint64_t offset, std::uint64_t length) {
    std::optional<Bytes> body = co_await getObject(std::move(key), ChannelResponseType::bytes);
    co_return cutToRange(std::move(body), offset, length);
  }
  // The object's bytes handed to `sink` while they arrive (restarted when
  // the read is sent again); false, with the sink untouched or holding a
  // dropped attempt, when there is no object. The default reads the object
  // whole and hands it over at once; a client that can stream overrides it,
  // so that no copy of the whole object is held.
  virtual Task<bool> getObjectInto(std::string key, std::shared_ptr<ByteSink> sink) {
    std::optional<Bytes> body = co_await getObject(std::move(key), ChannelResponseType::bytes);
    if (!body) co_return false;
    feedWholeBody(*sink, *body);
    co_return true;
  }
  // Creates or replaces the object at `key` with exactly `bytes`.
  virtual Task<void> putObject(std::string key, Bytes bytes) = 0;
  // The same with the content of the local file `localFile`, uploaded in
  // parts (forEachFileChunk) above the provider's threshold; the file is
  // never held in memory whole.
  virtual Task<void> putFile(UploadSource localFile, std::string key) = 0;
  // putFile, and the MD5 (lower-case hex) of the stored object where the
  // store's reply gives it (the ETag of a single-part upload); nothing
  // otherwise, which is the default.
  virtual Task<std::optional<std::string>> putFileReportingMd5(UploadSource localFile, std::string key) {
    co_await putFile(std::move(localFile), std::move(key));
    co_return std::nullopt;
  }
};

// A client of a drive that addresses files by path (Google Drive, OneDrive,
// Dropbox, Baidu Pan, Aliyun Drive, WebDAV).
//
// Loop, lifetime and thread safety as ObjectStoreClient: app loop only, one
// client per channel operation (so a refreshed token lives as long as one
// operation and is never stored), no sharing between threads.
// Failures: a status of 400 or more that the request did not allow is the
// HTTP client's HttpError carrying the reply; a missing configuration key
// fails when the key is first needed.
// Paths are the sync engine's keys; the client places them under its base
// folder and creates missing parent folders on writes.
class DriveClient {
 public:
  DriveClient() = default;
  virtual ~DriveClient() = default;
  DriveClient(const DriveClient&) = delete;
  DriveClient& operator=(const DriveClient&) = delete;

  // The file's bytes exactly as stored, or nothing when the drive holds no
  // file at `path` (never an error). `responseType` as in ObjectStoreClient.
  virtual Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) = 0;
  // At most `length` bytes of the file from `offset` on, as
  // ObjectStoreClient::getObjectRange; the default reads the file whole.
  virtual Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
    std::optional<Bytes> body = co_await getObject(std::move(path), ChannelResponseType::bytes);
    co_return cutToRange(std::move(body), offset, length);
  }
  // Each of `ranges` as getObjectRange gives it, in their order; nothing
  // when there is no file. The default asks getObjectRange for each in turn;
  // a client whose drive answers several ranges in one reply overrides it
  // (and its provider row says so: PathCloudDriveProvider).
  virtual Task<std::optional<std::vector<Bytes>>> getObjectRanges(std::string path, std::vector<ByteRange> ranges) {
    auto reading = readRangesInTurn(std::move(ranges), [this, &path](std::uint64_t offset, std::uint64_t length) {
      return getObjectRange(path, offset, length);
    });
    std::optional<std::vector<Bytes>> out = co_await std::move(reading);
    co_return out;
  }
  // The file's bytes handed to `sink` while they arrive, as
  // ObjectStoreClient::getObjectInto; false when there is no file. The
  // default reads the file whole.
  virtual Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
    std::optional<Bytes> body = co_await getObject(std::move(path), ChannelResponseType::bytes);
    if (!body) co_return false;
    feedWholeBody(*sink, *body);
    co_return true;
  }
  // Creates or replaces the file at `path` with exactly `bytes`.
  virtual Task<void> putObject(std::string path, Bytes bytes) = 0;
  // The same with a local file; large files go up in pieces or an upload
  // session, holding at most one piece in memory.
  virtual Task<void> putFile(UploadSource localFile, std::string path) = 0;
  // Deletes the file or folder at `path`. It is not an error if there was
  // nothing there.
  virtual Task<void> delObject(std::string path) = 0;
  // Deletes the folder at `path` with everything below it, and nothing
  // outside it ("u1" never touches "u10"). It is not an error if there was
  // nothing there.
  virtual Task<void> removeDir(std::string path) = 0;
};

}  // namespace vellari
