/*
 * Answers object-store requests in memory after verifying each one. A request that reaches route
 * passes the host, credential, date, signature, token and body-digest checks in that order, and
 * the first that fails decides the error reply. Only then is it handled as a listing of the bucket
 * or as a GET, DELETE or PUT of one key, against the contents that FakeBucket passes in.
 */
#include "support/stores/fake_oss_store.h"

#include "plugins/common/request_helpers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace vellari::test {

namespace {

// The sub-resources of the store's signed resource (of those its documented
// list names, the ones a bucket of objects can be asked for).
bool isSubresource(const std::string& name) {
  static const char* const names[] = {"acl",     "append", "continuation-token", "delete",  "partNumber",
                                      "uploadId", "uploads", "position",          "tagging", "symlink"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// Seconds since the epoch of an HTTP date, or -1.
long long parseHttpDate(const std::string& text) {
  // strptime returns null on a mismatch and otherwise the first unread character, so text after
  // "GMT" is refused too. timegm reads the fields as UTC, whatever the machine's time zone.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return -1;
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

// store_ is declared last, so the names and keys that route reads exist before it is built and
// outlive it. The handler captures this, which is why the class can't be copied.
FakeOssStore::FakeOssStore(std::string accessKeyId, std::string accessKeySecret, std::string region,
                           std::string bucket)
    : accessKeyId_(std::move(accessKeyId)),
      secret_(std::move(accessKeySecret)),
      region_(std::move(region)),
      bucket_(std::move(bucket)),
      store_([this](const LoopbackRequest& r, FakeBucket::Contents& c) { return route(r, c); }) {}

// A region other than the store's own yields a host that route answers with NoSuchBucket.
std::string FakeOssStore::regionalHost(const std::string& region) const {
  return "oss-" + region + ".localhost:" + std::to_string(store_.port());
}

void FakeOssStore::setSecurityToken(std::string token) {
  // route reads token_ while serving a request, so the change is made under the store's lock.
  store_.locked([&] { token_ = std::move(token); });
}

LoopbackResponse FakeOssStore::route(const LoopbackRequest& request, FakeBucket::Contents& bucket) {

  const std::string host = request.header("host").value_or("");
  if (!host.starts_with(bucket_ + ".oss-" + region_ + ".localhost")) return xmlError("NoSuchBucket", 404);

  const std::string authorization = request.header("authorization").value_or("");
  // A Base64 signature holds no colon, so the last one ends the key id. The "OSS " prefix puts
  // that colon at index 4 or later, so colon - 4 can't wrap around.
  const std::size_t colon = authorization.rfind(':');
  if (!authorization.starts_with("OSS ") || colon == std::string::npos) return xmlError("AccessDenied", 403);
  const std::string provided = authorization.substr(colon + 1);
  // Recorded before any check of its value, so signatures of requests refused further down are
  // kept as well.
  bucket.recordSignature(provided);
  if (authorization.substr(4, colon - 4) != accessKeyId_) return xmlError("InvalidAccessKeyId", 403);

  // Lower-case names in a sorted map give the x-oss- lines of the signed text their order,
  // regardless of how the client sent them.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) headers[toLowerAscii(name)] = std::string(trimAscii(value));
  auto header = [&](const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  // x-oss-date wins over Date, and the chosen text is also the one signed below.
  const std::string date = headers.count("x-oss-date") ? header("x-oss-date") : header("date");
  const long long sent = parseHttpDate(date);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A difference of exactly 900 seconds still passes; 901 is refused.
  if (sent < 0 || std::llabs(now - sent) > 15 * 60) return xmlError("RequestTimeTooSkewed", 403);

  std::map<std::string, std::string> q;
  for (const auto& [name, value] : rawQuery(request.query())) q[percentDecode(name)] = percentDecode(value);
  const std::string path = percentDecode(request.path());
  // For bucket "b", the query list-type=2&continuation-token=t:k on "/" gives
  // "/b/?continuation-token=t:k": list-type is not signed. A sub-resource without a value adds its
  // bare name, with no "=".
  std::string resource = "/" + bucket_ + path;
  char separator = '?';
  for (const auto& [name, value] : q) {
    if (!isSubresource(name)) continue;
    resource += separator + name + (value.empty() ? "" : "=" + value);
    separator = '&';
  }
  std::string toSign = request.method + "\n" + header("content-md5") + "\n" + header("content-type") + "\n" + date +
                       "\n";
  for (const auto& [name, value] : headers)
    if (name.starts_with("x-oss-")) toSign += name + ":" + value + "\n";
  toSign += resource;
  if (provided != base64Encode(digest::hmacSha1(secret_, toSign))) return xmlError("SignatureDoesNotMatch", 403);
  if (token_ && header("x-oss-security-token") != *token_) return xmlError("InvalidSecurityToken", 403);
  if (headers.count("content-md5") && header("content-md5") != base64Encode(digest::md5(request.body)))
    return xmlError("InvalidDigest", 400);

  // The [] lookups add missing names to q as empty values, which is harmless only because the
  // signed resource has already been built.
  if (path == "/") {
    if (request.method != "GET" || q["list-type"] != "2") return xmlError("MethodNotAllowed", 405);
    const std::string prefix = q["prefix"];
    const std::string token = q["continuation-token"];
    // Drops the "t:" that an earlier reply put before its page.last; without a token the listing
    // starts from the beginning.
    const FakeBucket::Page page = bucket.page(prefix, token.empty() ? "" : token.substr(2));
    std::string contents;
    for (const auto& object : page.objects)
      contents += "<Contents><Key>" + escapeXml(object->first) + "</Key><Size>" + std::to_string(object->second.size()) +
                  "</Size><StorageClass>Standard</StorageClass></Contents>";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket_ +
                       "</Name><Prefix>" + escapeXml(prefix) + "</Prefix><MaxKeys>1000</MaxKeys><KeyCount>" +
                       std::to_string(page.objects.size()) + "</KeyCount><IsTruncated>" + (page.more ? "true" : "false") +
                       "</IsTruncated>";
    if (page.more) body += "<NextContinuationToken>" + escapeXml("t:" + page.last) + "</NextContinuationToken>";
    body += contents + "</ListBucketResult>";
    return LoopbackResponse::text(body, 200, "application/xml");
  }

  const std::string key = path.substr(1);
  if (request.method == "GET") {
    if (auto reply = bucket.objectReply(key)) return *reply;
    return xmlError("NoSuchKey", 404);
  }
  if (request.method == "DELETE") {
    // The reply is 204 whether or not the key existed.
    bucket.erase(key);
    return LoopbackResponse::text("", 204);
  }
  if (request.method == "PUT") {
    if (header("content-type").empty()) return xmlError("MissingContentType", 400);
    bucket.put(key, request.body);
    return LoopbackResponse{200, {{"ETag", "\"" + hexEncode(digest::md5(request.body), true) + "\""}}, ""};
  }
  return xmlError("MethodNotAllowed", 405);
}

}  // namespace vellari::test
