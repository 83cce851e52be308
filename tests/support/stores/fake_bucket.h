// The in-memory bucket under every object-store stand-in: the objects by
// key, the multipart uploads in progress, listings in pages, the signatures
// seen and the log of every request, behind one lock. A stand-in keeps only
// its routing, its signature check and its reply formats: it hands the bucket
// a handler, which runs once per request with the lock held.
//
//   FakeBucket bucket([this](const LoopbackRequest& r, FakeBucket::Contents& c) { return route(r, c); });
#pragma once

#include "support/http_query.h"
#include "support/loopback_http_server.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellari::test {

// An XML error reply of an object store: Error with Code and Message `code`.
LoopbackResponse xmlError(const std::string& code, int status);

class FakeBucket {
 public:
  using Objects = std::map<std::string, std::string>;

  // One page of a listing: the objects in key order and, when more follow,
  // the last key of the page (where the next page starts after).
  struct Page {
    std::vector<Objects::const_iterator> objects;
    bool more = false;
    std::string last;
  };
  // A part named by a complete-multipart request.
  struct CompletedPart {
    int number = 0;
    std::string etag;  // as sent, XML entities decoded
  };
  enum class Completion { done, noSuchUpload, invalidPart };

  // What a handler reaches while it holds the bucket's lock.
  class Contents {
   public:
    const std::string* find(const std::string& key) const;
    // The object as a GET of it gets it (200, application/octet-stream);
    // nullopt for none.
    std::optional<LoopbackResponse> objectReply(const std::string& key) const;
    void put(const std::string& key, std::string bytes) { objects_[key] = std::move(bytes); }
    void erase(const std::string& key) { objects_.erase(key); }
    // Up to the page size of the keys under `prefix`, from the first (an
    // empty `after`) or from the first key after `after`.
    Page page(const std::string& prefix, const std::string& after) const;

    // A new upload's id: `idPrefix` and a serial number.
    std::string startUpload(std::string_view idPrefix);
    bool hasUpload(const std::string& uploadId) const { return uploads_.count(uploadId) > 0; }
    // False when there is no such upload.
    bool putPart(const std::string& uploadId, int number, std::string bytes);
    bool abortUpload(const std::string& uploadId);
    // Joins the parts into the object `key` and ends the upload. The parts
    // must be numbered 1, 2, ... each stored and (where `etagMatches` is
    // given) named by the ETag it was given; else nothing is stored.
    Completion completeUpload(const std::string& uploadId, const std::string& key,
                              const std::vector<CompletedPart>& parts,
                              const std::function<bool(int number, const std::string& bytes,
                                                       const std::string& etag)>& etagMatches = {});

    void recordSignature(std::string signature) { signatures_.push_back(std::move(signature)); }

   private:
    friend class FakeBucket;
    Objects objects_;
    // Parts of the uploads in progress, by upload id and part number.
    std::map<std::string, std::map<int, std::string>> uploads_;
    std::vector<std::string> signatures_;
    std::size_t pageSize_ = 1000;
    int nextUpload_ = 1;
  };

  using Handler = std::function<LoopbackResponse(const LoopbackRequest&, Contents&)>;

  explicit FakeBucket(Handler handler);
  ~FakeBucket();
  FakeBucket(const FakeBucket&) = delete;
  FakeBucket& operator=(const FakeBucket&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" + target.
  std::string url(std::string_view target) const { return server_->url(target); }

  // Runs `change` under the bucket's lock: for a stand-in's own settings
  // that its handler reads.
  void locked(const std::function<void()>& change);
  // Keys per page of a listing.
  void setPageSize(std::size_t n);
  // Stores an object without a request.
  void seed(const std::string& key, std::string bytes);
  std::optional<std::string> object(const std::string& key) const;
  std::size_t objectCount() const;
  // Uploads started and neither completed nor aborted.
  std::size_t openUploads() const;
  // Every signature a request carried, right or wrong.
  std::vector<std::string> signaturesSeen() const;
  // Every request as received, in order.
  std::vector<LoopbackRequest> received() const { return server_->requests(); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const;

  // The parts a CompleteMultipartUpload XML body names, in its order.
  static std::vector<CompletedPart> completedParts(const std::string& xmlBody);

 private:
  mutable std::mutex mu_;
  Contents contents_;
  Handler handler_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace vellari::test
