// In-memory stores behind the two client interfaces, for tests of the
// object-store and drive channels without a provider: what a provider's
// client would do, including its refusals (an HttpError with a reply whose
// request address carries a signed query, which must never show in a
// failure) and the escaped keys of an XML listing.
#pragma once

#include "services/sync/core/server/channels/storage_client.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

// The objects and the faults shared by the clients of one test.
class FakeObjectStore {
 public:
  // The key a client must be configured with ("accessKeySecret").
  std::string secret = "fake-store-secret-7Qw9";
  // Objects by key (no leading "/").
  std::map<std::string, std::string> objects;
  // "<METHOD> <key>" of every request, in order (LIST for a listing,
  // "PUT <key> parts=<n>" for a chunked upload).
  std::vector<std::string> requests;
  // Chunk size of putFile's parts.
  std::size_t chunkSize = 65536;
  // Listing page size: a listing of more keys takes several requests.
  std::size_t pageSize = 1000;

  // The next request is answered with `status` (an HttpError with a reply).
  void refuseNext(int status) { refuse_ = status; }
  // The request after `n` more requests is answered with `status`.
  void refuseAfter(std::size_t n, int status) { refuseAt_ = requests.size() + n + 1, refuseAtStatus_ = status; }
  // The text that getObject of `key` answers instead of the stored one.
  std::map<std::string, std::string> answers;

  // Used by the client: records the request and raises the refusal due, or
  // a 403 for a wrong secret.
  void admit(const std::string& method, const std::string& key, const Json& config);
  // Secret-bearing texts a failure must not show.
  std::vector<std::string> secrets() const;

 private:
  std::optional<int> refuse_;
  std::size_t refuseAt_ = 0;
  int refuseAtStatus_ = 0;
};

class FakeObjectStoreClient : public ObjectStoreClient {
 public:
  FakeObjectStoreClient(Json config, std::shared_ptr<FakeObjectStore> store)
      : config_(std::move(config)), store_(std::move(store)) {}

  // Keys read back from an XML listing (parsed with xmlToMap), decoded.
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  Task<void> delObjects(std::vector<std::string> keys) override;
  Task<std::optional<Bytes>> getObject(std::string key, std::optional<ChannelResponseType> responseType) override;
  Task<void> putObject(std::string key, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string key) override;

 private:
  Json config_;
  std::shared_ptr<FakeObjectStore> store_;
};

// A drive of files by path.
class FakeDrive {
 public:
  // The token a client must be configured with ("accessToken").
  std::string token = "fake-drive-token-Zx81";
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  void refuseNext(int status) { refuse_ = status; }
  void admit(const std::string& method, const std::string& path, const Json& config);
  std::vector<std::string> secrets() const;

 private:
  std::optional<int> refuse_;
};

class FakeDriveClient : public DriveClient {
 public:
  FakeDriveClient(Json config, std::shared_ptr<FakeDrive> drive)
      : config_(std::move(config)), drive_(std::move(drive)) {}

  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  Task<void> putObject(std::string path, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string path) override;
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

 private:
  Json config_;
  std::shared_ptr<FakeDrive> drive_;
};

}  // namespace vellari::test
