// A loopback stand-in of Tencent COS, written from the store's protocol: one
// bucket under its virtual host (<bucket>.cos.<region>.localhost), objects,
// XML listings paged by marker, batch deletes, multipart uploads. It
// recomputes every request's "q-sign" signature on its own, from the request
// as received (the headers and query parameters the authorization lists, the
// decoded path), and refuses a wrong or expired one with 403; it also refuses
// a request that leaves its host or an x-cos- header unsigned, checks every
// Content-MD5, and requires the security token when it has one.
#pragma once

#include "support/stores/fake_bucket.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeCosStore {
 public:
  FakeCosStore(std::string secretId, std::string secretKey, std::string region, std::string fullBucket);
  FakeCosStore(const FakeCosStore&) = delete;
  FakeCosStore& operator=(const FakeCosStore&) = delete;

  // The store's host for a bucket and region, as the client's regional-host
  // hook gives it: "<bucket>.cos.<region>.localhost:<port>" (scheme http).
  std::string regionalHost(const std::string& fullBucket, const std::string& region) const;
  const std::string& secretId() const { return secretId_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& region() const { return region_; }
  const std::string& fullBucket() const { return bucket_; }
  void setPageSize(std::size_t n) { store_.setPageSize(n); }
  void setSecurityToken(std::string token);

  std::optional<std::string> object(const std::string& key) const { return store_.object(key); }
  // Uploads started and neither completed nor aborted.
  std::size_t openUploads() const { return store_.openUploads(); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const { return store_.requests(); }
  // Every q-signature a request carried.
  std::vector<std::string> signaturesSeen() const { return store_.signaturesSeen(); }

  // The signature of a request, computed from what the store received.
  static std::string signature(const std::string& secretKey, const std::string& keyTime,
                               const std::string& httpString);

 private:
  LoopbackResponse route(const LoopbackRequest& request, FakeBucket::Contents& bucket);

  std::string secretId_, secretKey_, region_, bucket_;
  std::optional<std::string> token_;  // under the bucket's lock
  FakeBucket store_;
};

}  // namespace vellari::test
