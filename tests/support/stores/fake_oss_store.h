// A loopback stand-in of Aliyun OSS, written from the store's protocol: one
// bucket under its virtual host (<bucket>.oss-<region>.localhost), objects
// and ListObjectsV2 listings in XML pages. It recomputes every request's
// "OSS <id>:<signature>" header signature on its own, from the request as
// received (method, Content-MD5, Content-Type, the date, the x-oss- headers,
// the bucket and decoded key and the signed sub-resources), and refuses a
// wrong one with 403; it refuses a date more than 15 minutes off and
// requires the security token when it has one.
#pragma once

#include "support/stores/fake_bucket.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeOssStore {
 public:
  FakeOssStore(std::string accessKeyId, std::string accessKeySecret, std::string region, std::string bucket);
  FakeOssStore(const FakeOssStore&) = delete;
  FakeOssStore& operator=(const FakeOssStore&) = delete;

  // The region's endpoint as the client's host hook gives it:
  // "oss-<region>.localhost:<port>" (scheme http).
  std::string regionalHost(const std::string& region) const;
  const std::string& accessKeyId() const { return accessKeyId_; }
  const std::string& accessKeySecret() const { return secret_; }
  const std::string& region() const { return region_; }
  const std::string& bucket() const { return bucket_; }
  void setPageSize(std::size_t n) { store_.setPageSize(n); }
  void setSecurityToken(std::string token);

  // Stores an object without a request.
  void seed(const std::string& key, std::string bytes) { store_.seed(key, std::move(bytes)); }
  std::optional<std::string> object(const std::string& key) const { return store_.object(key); }
  std::size_t objectCount() const { return store_.objectCount(); }
  // Every request as received, in order.
  std::vector<LoopbackRequest> received() const { return store_.received(); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const { return store_.requests(); }
  // Every signature a request carried.
  std::vector<std::string> signaturesSeen() const { return store_.signaturesSeen(); }

 private:
  LoopbackResponse route(const LoopbackRequest& request, FakeBucket::Contents& bucket);

  std::string accessKeyId_, secret_, region_, bucket_;
  std::optional<std::string> token_;  // under the bucket's lock
  FakeBucket store_;
};

}  // namespace vellari::test
