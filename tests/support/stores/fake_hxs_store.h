// A loopback stand-in of the Harbinex HXS store, written from the store's
// protocol: one bucket addressed in the host name (<bucket>.localhost),
// objects, JSON listings in pages, multipart uploads. It recomputes every
// request's HXS4-HMAC-SHA256 signature from the request as received and
// refuses a wrong one with 403, checks the declared payload hash and every
// Content-MD5, and requires the security token when it has one.
#pragma once

#include "support/stores/fake_bucket.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeHxsStore {
 public:
  FakeHxsStore(std::string accessKeyId, std::string secret, std::string region, std::string bucket);
  FakeHxsStore(const FakeHxsStore&) = delete;
  FakeHxsStore& operator=(const FakeHxsStore&) = delete;

  // "http://localhost:<port>": the client puts the bucket in front of the host.
  std::string endpoint() const;
  const std::string& accessKeyId() const { return accessKeyId_; }
  const std::string& secret() const { return secret_; }
  const std::string& region() const { return region_; }
  const std::string& bucket() const { return bucket_; }
  void setPageSize(std::size_t n) { store_.setPageSize(n); }
  void setSecurityToken(std::string token);

  std::optional<std::string> object(const std::string& key) const { return store_.object(key); }
  // Uploads started and neither completed nor aborted.
  std::size_t openUploads() const { return store_.openUploads(); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const { return store_.requests(); }

 private:
  LoopbackResponse route(const LoopbackRequest& request, FakeBucket::Contents& bucket);

  std::string accessKeyId_, secret_, region_, bucket_;
  std::optional<std::string> token_;  // under the bucket's lock
  FakeBucket store_;
};

}  // namespace vellari::test
