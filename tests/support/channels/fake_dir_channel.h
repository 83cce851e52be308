// A storage channel backed by a local directory, with fault injection, for
// tests of everything that talks to a storage target. A key maps to the file
// root/<key>; several channel objects may share one store (resolution builds
// a new channel for every operation), and the faults and the operation log
// live in the store.
#pragma once

#include "services/sync/core/server/channels/channels.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari::test {

// The directory and the faults shared by the channels of one test.
class FakeDirStore {
 public:
  using ErrorFactory = std::function<std::exception_ptr()>;
  using Callback = std::function<Task<void>()>;

  explicit FakeDirStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // root/<key>; throws std::invalid_argument for a key that is empty,
  // absolute or has a "." or ".." component.
  std::filesystem::path fileOf(const std::string& key) const;

  // Direct access to the stored files, outside the channel (no faults, no log).
  void put(const std::string& key, const std::string& content);
  void put(const std::string& key, const Bytes& content);
  std::optional<Bytes> read(const std::string& key) const;
  bool exists(const std::string& key) const;
  // Every stored key, sorted.
  std::vector<std::string> keys() const;

  // The n-th operation from now on (1-based, counted over all channels of
  // the store) fails with the error. The channel maps it through
  // throwChannelException as a real channel does.
  void failNth(std::size_t n, ErrorFactory error);
  // Every operation named `operation` ("getFile", "updateFile", ...; empty:
  // any) on `key` fails with the error until cleared.
  void failPath(const std::string& key, ErrorFactory error, const std::string& operation = {});
  void clearFaults();
  // The next getFile of `key` answers "no file" although it exists.
  void missingOnce(const std::string& key);
  // Uploads to `key` keep only their first `keep` bytes (and report success).
  void truncateUpload(const std::string& key, std::size_t keep);
  // From now on an upload from a file reports the MD5 of the bytes stored, as
  // an S3-style store's ETag does.
  void reportDigests(bool on) { reportDigests_ = on; }
  bool reportsDigests() const { return reportDigests_; }
  // Runs `callback` after the n-th operation from now on has completed and
  // before the next one starts (n = 0: before the next one).
  void between(std::size_t n, Callback callback);

  // From now on a channel whose configuration's "password" is not
  // `password` is refused: every operation fails with an HTTP 401.
  void requirePassword(std::string password);
  bool admits(const Json& config) const;

  // "<operation> <key>" of every operation, in order.
  const std::vector<std::string>& log() const { return log_; }
  std::size_t operationCount() const { return count_; }

  // Used by the channel: counts and logs the operation and gives the error
  // to raise, if any; `end` runs a callback registered for after it.
  struct Ticket {
    std::size_t index = 0;
    std::exception_ptr error;
  };
  Task<Ticket> begin(std::string operation, std::string key);
  Task<void> end(std::size_t index);
  bool takeMissingOnce(const std::string& key);
  std::optional<std::size_t> truncation(const std::string& key) const;

 private:
  std::filesystem::path root_;
  std::size_t count_ = 0;
  std::map<std::size_t, ErrorFactory> nth_;
  struct PathFault {
    std::string key;
    std::string operation;
    ErrorFactory error;
  };
  std::vector<PathFault> paths_;
  std::set<std::string> missingOnce_;
  std::map<std::string, std::size_t> truncate_;
  std::map<std::size_t, Callback> callbacks_;
  std::vector<std::string> log_;
  std::optional<std::string> password_;
  bool reportDigests_ = false;
};

class FakeDirChannel : public BaseChannel {
 public:
  FakeDirChannel(Json config, std::string origin, std::string accountId, std::shared_ptr<FakeDirStore> store);

  // bytes: Bytes; plain: the text; json: the decoded value (the text when it
  // is not JSON); none: the decoded value when the text is JSON, else the text.
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> responseType = std::nullopt) override;
  // updateFileFromFile; with reportDigests, the MD5 of what it stored.
  Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source) override;
  // Reads only the range (the operation "getFileRange").
  Task<std::optional<Bytes>> getFileRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<void> updateFile(std::string path, Bytes bytes) override;
  Task<void> updateFileFromFile(std::string path, std::string localFile) override;
  Task<void> delFile(std::string path) override;
  Task<void> removeDir(std::string path) override;
  // The shared probe, logged under the tag "test_dir".
  Task<bool> ping(std::string path) override;

  FakeDirStore& store() { return *store_; }

 private:
  // One operation on the store: counted, logged, faults applied, then
  // `work`; a failure is raised for the caller's guard to map.
  Task<void> operate(std::string operation, std::string path, std::function<void()> work);
  Task<void> write(std::string operation, std::string path, Bytes bytes);
  // The mapping's options: the path, and the "fallbackCode" and
  // "notFoundCode" texts of the configuration.
  ChannelErrorOptions options(const std::string& path) const;
  std::shared_ptr<FakeDirStore> store_;
};

// The test origin under which resolution builds FakeDirChannels.
inline constexpr const char* kFakeDirOrigin = "test_dir";

// A builder of FakeDirChannels on `store`.
ChannelBuilder fakeDirChannelBuilder(std::shared_ptr<FakeDirStore> store);

// Registers a channel kind's row (in place of a row of the same kind) or a
// builder for an extra origin for the scope of a test and puts back the
// earlier one afterwards.
class ScopedChannelBuilder {
 public:
  explicit ScopedChannelBuilder(ChannelKindRow row);
  ScopedChannelBuilder(std::string origin, ChannelBuilder builder);
  ~ScopedChannelBuilder();
  ScopedChannelBuilder(const ScopedChannelBuilder&) = delete;
  ScopedChannelBuilder& operator=(const ScopedChannelBuilder&) = delete;

 private:
  std::optional<std::string> kind_;
  std::optional<ChannelKindRow> previousRow_;
  std::string origin_;
  ChannelBuilder previous_;
};

// An HTTP client failure with a reply of `status` and `body` (and a request
// address with a signed query, which must never show in error texts).
std::exception_ptr httpStatusError(int status, std::string body = {});
// An HTTP client failure without a reply (connection refused).
std::exception_ptr httpConnectError();

}  // namespace vellari::test
