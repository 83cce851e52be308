// An object store over HTTP on 127.0.0.1, and a client of it built the way
// the providers' clients are: its HTTP client comes from the provider HTTP
// client factory (so ProviderHttpFaults reach it), every request is signed in
// its query, statuses are checked by checkedRequest, keys are encoded segment
// by segment, listings are XML pages, and putFile goes up in parts
// (forEachFileChunk) that a complete-multipart body joins.
//
// The fake answers a wrong signature with 403 and an error body that echoes
// the signature it was given, as S3 does, so that a failure's texts can be
// checked for what they must not show.
#pragma once

#include "services/sync/core/server/channels/storage_client.h"
#include "support/stores/fake_bucket.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::test {

class FakeHttpObjectStore {
 public:
  explicit FakeHttpObjectStore(std::string secret);
  FakeHttpObjectStore(const FakeHttpObjectStore&) = delete;
  FakeHttpObjectStore& operator=(const FakeHttpObjectStore&) = delete;

  // "http://127.0.0.1:<port>/bucket"
  std::string endpoint() const;
  const std::string& secret() const { return secret_; }
  // Keys per page of a listing.
  void setPageSize(std::size_t n) { bucket_.setPageSize(n); }

  // Every signature a request carried, right or wrong.
  std::vector<std::string> signaturesSeen() const { return bucket_.signaturesSeen(); }
  // The stored object, if any.
  std::optional<std::string> object(const std::string& key) const { return bucket_.object(key); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const { return bucket_.requests(); }

  // The signature of a request: hex HMAC-SHA256 over method, the encoded
  // path and the canonical query without the signature, one per line.
  static std::string sign(const std::string& secret, const std::string& method, const std::string& encodedPath,
                          const std::string& canonicalQuery);

 private:
  LoopbackResponse route(const LoopbackRequest& request, FakeBucket::Contents& bucket);

  std::string secret_;
  FakeBucket bucket_;
};

// Configuration: "endpoint" and "accessKeySecret" (read through the
// configuration reader), "partSize" (bytes per part of putFile).
class FakeHttpObjectStoreClient : public ObjectStoreClient {
 public:
  explicit FakeHttpObjectStoreClient(Json config);
  ~FakeHttpObjectStoreClient() override;

  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  Task<void> delObjects(std::vector<std::string> keys) override;
  Task<std::optional<Bytes>> getObject(std::string key, std::optional<ChannelResponseType> responseType) override;
  Task<void> putObject(std::string key, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellari::test
