#include "support/stores/fake_hxs_store.h"

#include "plugins/common/request_helpers.h"
#include "plugins/signing/sigv4.h"
#include "support/stores/fake_http_object_store.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <regex>

namespace vellari::test {

namespace {

LoopbackResponse error(const std::string& code, int status) {
  return LoopbackResponse::json(Json{{"Code", code}, {"Message", code}}.dump(), status);
}

}  // namespace

FakeHxsStore::FakeHxsStore(std::string accessKeyId, std::string secret, std::string region, std::string bucket)
    : accessKeyId_(std::move(accessKeyId)),
      secret_(std::move(secret)),
      region_(std::move(region)),
      bucket_(std::move(bucket)) {
  server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handle(r); });
}

FakeHxsStore::~FakeHxsStore() { server_.reset(); }

std::string FakeHxsStore::endpoint() const { return "http://localhost:" + std::to_string(server_->port()); }

void FakeHxsStore::setPageSize(std::size_t n) {
  std::lock_guard lock(mu_);
  pageSize_ = n;
}

void FakeHxsStore::setSecurityToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::optional<std::string> FakeHxsStore::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeHxsStore::openUploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

std::vector<std::string> FakeHxsStore::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

LoopbackResponse FakeHxsStore::handle(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request.method + " " + request.target);

  // The bucket is the first label of the host.
  const std::string host = request.header("host").value_or("");
  if (!host.starts_with(bucket_ + ".")) return error("NoSuchBucket", 404);

  // The signature, recomputed from the request as received.
  static const std::regex authPattern(
      "^HXS4-HMAC-SHA256 Credential=([^/]+)/(\\d{8})/([^/]+)/hxs/request, SignedHeaders=([^,]+), "
      "Signature=([0-9a-f]{64})$");
  std::smatch auth;
  const std::string authorization = request.header("authorization").value_or("");
  if (!std::regex_match(authorization, auth, authPattern)) return error("AccessDenied", 403);
  if (auth[1].str() != accessKeyId_) return error("InvalidAccessKeyId", 403);
  if (auth[3].str() != region_) return error("AuthorizationHeaderMalformed", 400);
  const std::string date = request.header("x-hxs-date").value_or("");
  if (date.substr(0, 8) != auth[2].str()) return error("SignatureDoesNotMatch", 403);
  const std::string payloadHash = hexEncode(digest::sha256(request.body));
  if (request.header("x-hxs-content-sha256") != payloadHash) return error("ContentSHA256Mismatch", 400);
  if (auto md5 = request.header("content-md5"); md5 && *md5 != base64Encode(digest::md5(request.body)))
    return error("BadDigest", 400);
  if (request.header("x-hxs-security-token") != token_) return error("InvalidToken", 403);
  HttpHeaders headers;
  for (const auto& [name, value] : request.headers) {
    if (toLowerAscii(name) != "authorization") headers.add(name, value);
  }
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : rawQuery(request.query())) query.emplace_back(percentDecode(name), percentDecode(value));
  const std::string path = request.path();
  const std::string expected =
      signing::buildV4Authorization(signing::kHxsV4Profile, {accessKeyId_, secret_, region_}, date, headers,
                                    request.method, payloadHash, query, path);
  if (expected != authorization) return error("SignatureDoesNotMatch", 403);

  std::map<std::string, std::string> q(query.begin(), query.end());
  if (path == "/") {
    if (request.method != "GET") return error("MethodNotAllowed", 405);
    const std::string prefix = q["prefix"];
    const std::string after = q["continuation-token"];
    Json contents = Json::array();
    auto it = after.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(after);
    std::string last;
    for (; it != objects_.end() && it->first.starts_with(prefix) && contents.size() < pageSize_; ++it) {
      contents.push_back({{"Key", it->first}, {"Size", std::to_string(it->second.size())}, {"Type", "Normal"}});
      last = it->first;
    }
    const bool more = it != objects_.end() && it->first.starts_with(prefix);
    Json body = {{"Name", bucket_}, {"Prefix", prefix}, {"IsTruncated", more}};
    // A single entry comes as an object, as the store writes it.
    body["Contents"] = contents.size() == 1 ? contents[0] : contents;
    if (more) body["NextContinuationToken"] = last;
    return LoopbackResponse::json(body.dump());
  }
  const std::string key = percentDecode(path.substr(1));
  if (request.method == "GET") {
    auto found = objects_.find(key);
    if (found == objects_.end()) return error("NoSuchKey", 404);
    return LoopbackResponse::text(found->second, 200, "application/octet-stream");
  }
  if (request.method == "DELETE" && q.count("uploadId")) {
    if (!uploads_.erase(q["uploadId"])) return error("NoSuchUpload", 404);
    return LoopbackResponse::text("", 204);
  }
  if (request.method == "DELETE") {
    objects_.erase(key);
    return LoopbackResponse::text("", 204);
  }
  if (request.method == "PUT" && q.count("partNumber")) {
    auto upload = uploads_.find(q["uploadId"]);
    if (upload == uploads_.end()) return error("NoSuchUpload", 404);
    upload->second[std::stoi(q["partNumber"])] = request.body;
    return LoopbackResponse{200, {{"ETag", "\"p" + q["partNumber"] + "\""}}, ""};
  }
  if (request.method == "PUT") {
    if (!request.header("content-md5")) return error("MissingContentMD5", 400);
    objects_[key] = request.body;
    return LoopbackResponse::text("", 200);
  }
  if (request.method == "POST" && q.count("uploads")) {
    const std::string id = "u" + std::to_string(nextUpload_++);
    uploads_[id];
    return LoopbackResponse::text("<InitiateMultipartUploadResult><uploadid>" + id +
                                      "</uploadid></InitiateMultipartUploadResult>",
                                  200, "application/xml");
  }
  if (request.method == "POST" && q.count("uploadId")) {
    auto upload = uploads_.find(q["uploadId"]);
    if (upload == uploads_.end()) return error("NoSuchUpload", 404);
    Json parts = xmlToMap(request.body)["CompleteMultipartUpload"];
    std::string whole;
    int expectedNumber = 1;
    for (const auto& part : ensureList(parts.is_object() ? parts["Part"] : Json())) {
      const int number = std::stoi(part.at("PartNumber").get<std::string>());
      auto stored = upload->second.find(number);
      if (number != expectedNumber++ || stored == upload->second.end()) return error("InvalidPart", 400);
      whole += stored->second;
    }
    uploads_.erase(upload);
    objects_[key] = std::move(whole);
    return LoopbackResponse::json("{}");
  }
  return error("MethodNotAllowed", 405);
}

}  // namespace vellari::test
