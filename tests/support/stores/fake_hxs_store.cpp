/*
 * Serves one bucket on loopback, with listings and errors in JSON, to requests whose authorization
 * header it can reproduce exactly. route takes the header apart for the early checks on key id,
 * region and date, then checks the body's digests and the token. It then builds the whole header
 * anew with the signing code and compares the two texts. Only a request that passes reaches the
 * bucket, where path, method and parameters choose the operation. setSecurityToken changes the
 * expected token inside store_.locked, as the handler reads it too.
 */
#include "support/stores/fake_hxs_store.h"

#include "plugins/common/request_helpers.h"
#include "plugins/signing/sigv4.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <regex>

namespace vellari::test {

namespace {

// The code also serves as the message, so a test finds the same word in both fields.
LoopbackResponse error(const std::string& code, int status) {
  return LoopbackResponse::json(Json{{"Code", code}, {"Message", code}}.dump(), status);
}

}  // namespace

FakeHxsStore::FakeHxsStore(std::string accessKeyId, std::string secret, std::string region, std::string bucket)
    : accessKeyId_(std::move(accessKeyId)),
      secret_(std::move(secret)),
      region_(std::move(region)),
      bucket_(std::move(bucket)),
      store_([this](const LoopbackRequest& r, FakeBucket::Contents& c) { return route(r, c); }) {}

std::string FakeHxsStore::endpoint() const { return "http://localhost:" + std::to_string(store_.port()); }

void FakeHxsStore::setSecurityToken(std::string token) {
  store_.locked([&] { token_ = std::move(token); });
}

LoopbackResponse FakeHxsStore::route(const LoopbackRequest& request, FakeBucket::Contents& bucket) {

  // The bucket is the first label of the host.
  const std::string host = request.header("host").value_or("");
  // The dot closes the label: a bucket "b1" does not answer for "b10.localhost".
  if (!host.starts_with(bucket_ + ".")) return error("NoSuchBucket", 404);

  // The signature, recomputed from the request as received.
  static const std::regex authPattern(
      "^HXS4-HMAC-SHA256 Credential=([^/]+)/(\\d{8})/([^/]+)/hxs/request, SignedHeaders=([^,]+), "
      "Signature=([0-9a-f]{64})$");
  // Groups 1 to 3 are the key id, the eight-digit date and the region. The signed header list and
  // the signature are only checked for form here; the comparison of the full header covers them.
  std::smatch auth;
  const std::string authorization = request.header("authorization").value_or("");
  if (!std::regex_match(authorization, auth, authPattern)) return error("AccessDenied", 403);
  if (auth[1].str() != accessKeyId_) return error("InvalidAccessKeyId", 403);
  if (auth[3].str() != region_) return error("AuthorizationHeaderMalformed", 400);
  const std::string date = request.header("x-hxs-date").value_or("");
  // The day in the credential must be the start of the request's own time: "20240102T030405Z" goes
  // with "20240102". Without the header the empty string fails here.
  if (date.substr(0, 8) != auth[2].str()) return error("SignatureDoesNotMatch", 403);
  const std::string payloadHash = hexEncode(digest::sha256(request.body));
  // A missing header also counts as different, so the body's hash must always be sent. The value
  // used for the signature below is the one computed here.
  if (request.header("x-hxs-content-sha256") != payloadHash) return error("ContentSHA256Mismatch", 400);
  if (auto md5 = request.header("content-md5"); md5 && *md5 != base64Encode(digest::md5(request.body)))
    return error("BadDigest", 400);
  if (request.header("x-hxs-security-token") != token_) return error("InvalidToken", 403);
  HttpHeaders headers;
  for (const auto& [name, value] : request.headers) {
    // The authorization is the result of the signing and cannot be among its inputs.
    if (toLowerAscii(name) != "authorization") headers.add(name, value);
  }
  std::vector<std::pair<std::string, std::string>> query;
  // Parameters are handed over decoded, but the path as received; the key is decoded separately
  // further down.
  for (const auto& [name, value] : rawQuery(request.query())) query.emplace_back(percentDecode(name), percentDecode(value));
  const std::string path = request.path();
  const std::string expected =
      signing::buildV4Authorization(signing::kHxsV4Profile, {accessKeyId_, secret_, region_}, date, headers,
                                    request.method, payloadHash, query, path);
  // Compares the complete header, not just the signature, so the credential and the signed header
  // list must also come out the same.
  if (expected != authorization) return error("SignatureDoesNotMatch", 403);

  std::map<std::string, std::string> q(query.begin(), query.end());
  if (path == "/") {
    if (request.method != "GET") return error("MethodNotAllowed", 405);
    const std::string prefix = q["prefix"];
    const FakeBucket::Page page = bucket.page(prefix, q["continuation-token"]);
    Json contents = Json::array();
    // Sizes are written as text, "12" rather than 12, so a client has to convert them.
    for (const auto& object : page.objects)
      contents.push_back({{"Key", object->first}, {"Size", std::to_string(object->second.size())}, {"Type", "Normal"}});
    Json body = {{"Name", bucket_}, {"Prefix", prefix}, {"IsTruncated", page.more}};
    // A single entry comes as an object, as the store writes it.
    body["Contents"] = contents.size() == 1 ? contents[0] : contents;
    if (page.more) body["NextContinuationToken"] = page.last;
    return LoopbackResponse::json(body.dump());
  }
  const std::string key = percentDecode(path.substr(1));
  if (request.method == "GET") {
    if (auto reply = bucket.objectReply(key)) return *reply;
    return error("NoSuchKey", 404);
  }
  // Comes before the plain DELETE, which would erase the object and leave the upload open.
  if (request.method == "DELETE" && q.count("uploadId")) {
    if (!bucket.abortUpload(q["uploadId"])) return error("NoSuchUpload", 404);
    return LoopbackResponse::text("", 204);
  }
  if (request.method == "DELETE") {
    bucket.erase(key);
    return LoopbackResponse::text("", 204);
  }
  // Comes before the plain PUT, which would store the part as the object. Unlike that one, it does
  // not insist on a Content-MD5, and its ETag is the number: part 3 gets "p3" in quotes.
  if (request.method == "PUT" && q.count("partNumber")) {
    if (!bucket.hasUpload(q["uploadId"])) return error("NoSuchUpload", 404);
    bucket.putPart(q["uploadId"], std::stoi(q["partNumber"]), request.body);
    return LoopbackResponse{200, {{"ETag", "\"p" + q["partNumber"] + "\""}}, ""};
  }
  if (request.method == "PUT") {
    if (!request.header("content-md5")) return error("MissingContentMD5", 400);
    bucket.put(key, request.body);
    return LoopbackResponse::text("", 200);
  }
  if (request.method == "POST" && q.count("uploads")) {
    const std::string id = bucket.startUpload("u");
    // This reply is XML although listings and errors are JSON, and its element is "uploadid" in
    // lower case, so a client must look for that spelling.
    return LoopbackResponse::text("<InitiateMultipartUploadResult><uploadid>" + id +
                                      "</uploadid></InitiateMultipartUploadResult>",
                                  200, "application/xml");
  }
  if (request.method == "POST" && q.count("uploadId")) {
    // No function for judging ETags is passed, so completeUpload falls back on its default for
    // them.
    switch (bucket.completeUpload(q["uploadId"], key, FakeBucket::completedParts(request.body))) {
      case FakeBucket::Completion::noSuchUpload: return error("NoSuchUpload", 404);
      case FakeBucket::Completion::invalidPart: return error("InvalidPart", 400);
      case FakeBucket::Completion::done: break;
    }
    return LoopbackResponse::json("{}");
  }
  return error("MethodNotAllowed", 405);
}

}  // namespace vellari::test
