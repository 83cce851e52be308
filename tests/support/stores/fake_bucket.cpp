/*
 * Keeps objects and unfinished multipart uploads in ordered maps and lets a handler work on them
 * for each request. The handler runs on the server's thread with the bucket's mutex held, so the
 * methods of Contents take no lock, while those of FakeBucket that touch the contents do. An
 * upload goes from startUpload through putPart to completeUpload or abortUpload, either of which
 * removes it.
 */
#include "support/stores/fake_bucket.h"

#include "plugins/common/request_helpers.h"
#include "utils/utils.h"

namespace vellari::test {

LoopbackResponse xmlError(const std::string& code, int status) {
  return LoopbackResponse::text("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                                    "</Code><Message>" + code + "</Message></Error>",
                                status, "application/xml");
}

const std::string* FakeBucket::Contents::find(const std::string& key) const {
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : &it->second;
}

std::optional<LoopbackResponse> FakeBucket::Contents::objectReply(const std::string& key) const {
  const std::string* found = find(key);
  if (!found) return std::nullopt;
  return LoopbackResponse::text(*found, 200, "application/octet-stream");
}

// The page holds iterators into the object map, so use it before the lock is released or a listed
// key is erased.
FakeBucket::Page FakeBucket::Contents::page(const std::string& prefix, const std::string& after) const {
  Page out;
  // upper_bound leaves out the key given as `after`. With keys a/1, a/2, a/3 and a page size of 2,
  // the first page ends at a/2 with `more` set, and the page after a/2 holds a/3 alone.
  auto it = after.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(after);
  for (; it != objects_.end() && it->first.starts_with(prefix) && out.objects.size() < pageSize_; ++it) {
    out.objects.push_back(it);
    out.last = it->first;
  }
  out.more = it != objects_.end() && it->first.starts_with(prefix);
  return out;
}

std::string FakeBucket::Contents::startUpload(std::string_view idPrefix) {
  std::string id = std::string(idPrefix) + std::to_string(nextUpload_++);
  // Indexing creates the empty entry, so the upload exists before its first part arrives.
  uploads_[id];
  return id;
}

bool FakeBucket::Contents::putPart(const std::string& uploadId, int number, std::string bytes) {
  auto upload = uploads_.find(uploadId);
  if (upload == uploads_.end()) return false;
  // A part sent again under the same number replaces the earlier bytes.
  upload->second[number] = std::move(bytes);
  return true;
}

bool FakeBucket::Contents::abortUpload(const std::string& uploadId) { return uploads_.erase(uploadId) > 0; }

FakeBucket::Completion FakeBucket::Contents::completeUpload(
    const std::string& uploadId, const std::string& key, const std::vector<CompletedPart>& parts,
    const std::function<bool(int, const std::string&, const std::string&)>& etagMatches) {
  auto upload = uploads_.find(uploadId);
  if (upload == uploads_.end()) return Completion::noSuchUpload;
  std::string whole;
  int expected = 1;
  for (const auto& part : parts) {
    auto stored = upload->second.find(part.number);
    // Numbers must run from 1 without gaps: a list of 1, 3 fails at its second entry, where 2 is
    // expected. Nothing has been changed by then, so the upload stays open and can be completed
    // later.
    if (part.number != expected++ || stored == upload->second.end()) return Completion::invalidPart;
    if (etagMatches && !etagMatches(part.number, stored->second, part.etag)) return Completion::invalidPart;
    whole += stored->second;
  }
  uploads_.erase(upload);
  objects_[key] = std::move(whole);
  return Completion::done;
}

std::vector<FakeBucket::CompletedPart> FakeBucket::completedParts(const std::string& xmlBody) {
  std::vector<CompletedPart> out;
  Json root = xmlToMap(xmlBody)["CompleteMultipartUpload"];
  for (const auto& part : ensureList(root.is_object() ? root["Part"] : Json())) {
    CompletedPart p;
    // std::stoi throws when the text does not start with a number; inside a handler that becomes
    // the server's 500 reply.
    p.number = std::stoi(part.at("PartNumber").get<std::string>());
    if (part.contains("ETag")) p.etag = decodeXmlText(part.at("ETag").get<std::string>());
    out.push_back(std::move(p));
  }
  return out;
}

FakeBucket::FakeBucket(Handler handler) : handler_(std::move(handler)) {
  server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) {
    std::lock_guard lock(mu_);
    return handler_(r, contents_);
  });
}

// The server goes first, so that its thread no longer runs the handler while the members it uses
// are destroyed.
FakeBucket::~FakeBucket() { server_.reset(); }

// The mutex is not recursive: neither `change` nor a handler may call a FakeBucket method that
// locks, or it deadlocks.
void FakeBucket::locked(const std::function<void()>& change) {
  std::lock_guard lock(mu_);
  change();
}

void FakeBucket::setPageSize(std::size_t n) {
  std::lock_guard lock(mu_);
  contents_.pageSize_ = n;
}

void FakeBucket::seed(const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  contents_.put(key, std::move(bytes));
}

// Returns a copy, since a pointer into the map would outlive the lock.
std::optional<std::string> FakeBucket::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  const std::string* found = contents_.find(key);
  if (!found) return std::nullopt;
  return *found;
}

std::size_t FakeBucket::objectCount() const {
  std::lock_guard lock(mu_);
  return contents_.objects_.size();
}

std::size_t FakeBucket::openUploads() const {
  std::lock_guard lock(mu_);
  return contents_.uploads_.size();
}

std::vector<std::string> FakeBucket::signaturesSeen() const {
  std::lock_guard lock(mu_);
  return contents_.signatures_;
}

std::vector<std::string> FakeBucket::requests() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace vellari::test
