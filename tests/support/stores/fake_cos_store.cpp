/*
 * Puts an HTTP request through a fixed row of checks and only then lets it act on a bucket,
 * answering mostly in XML. The constructor gives route to the FakeBucket as its handler, so a
 * request arrives there together with the bucket's contents. route splits the authorization into
 * fields, rebuilds the signed text from the received headers, query and path, and compares the
 * result of signature with the one sent. After that come the token and the body digest, and last
 * the choice of operation by path, method and parameters. The token is shared with the test's
 * side, so setSecurityToken writes it inside store_.locked.
 */
#include "support/stores/fake_cos_store.h"

#include "plugins/common/request_helpers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace vellari::test {

namespace {

// Only A-Z a-z 0-9 - . _ ~ stay; every other byte becomes upper-case %XX.
std::string strict(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 is a valid argument for isalnum and c >> 4 stays within 0
  // to 15 as an index.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so the digits are hex[2] and hex[15], giving "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A query component as an address carries it: "+" is a blank.
std::string decodeQueryComponent(std::string text) {
  // Blanks are put in before the percent decoding. The other order would also turn an encoded plus
  // into a blank; this way "a+b%2Bc" gives "a b+c".
  for (char& c : text)
    if (c == '+') c = ' ';
  return percentDecode(text);
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  // Empty text means no pieces, not one empty piece. Otherwise joinListed would look up an empty
  // name and a request without parameters would be refused. Empty pieces inside a text are kept:
  // "a;;b" gives three.
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(by, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// "name=value&..." of the listed names (already lower-case and encoded in
// the authorization), each value taken from `values` by its lower-cased name.
std::optional<std::string> joinListed(const std::vector<std::string>& listed,
                                      const std::map<std::string, std::string>& values) {
  // The map puts the pairs in order of their encoded names, whatever order the list had, and a
  // name listed twice counts once. "host;date" becomes "date=...&host=...".
  std::map<std::string, std::string> pairs;
  for (const auto& name : listed) {
    auto it = values.find(name);
    // A name that was listed but did not arrive cannot be verified; route turns the empty result
    // into a 403.
    if (it == values.end()) return std::nullopt;
    pairs[strict(name)] = strict(it->second);
  }
  std::string out;
  for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

}  // namespace

// The handler captures this, so the object must stay where it is. store_ is the last member
// declared, so the strings and the token that route reads are built before it and destroyed after
// it.
FakeCosStore::FakeCosStore(std::string secretId, std::string secretKey, std::string region, std::string fullBucket)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      region_(std::move(region)),
      bucket_(std::move(fullBucket)),
      store_([this](const LoopbackRequest& r, FakeBucket::Contents& c) { return route(r, c); }) {}

std::string FakeCosStore::regionalHost(const std::string& fullBucket, const std::string& region) const {
  return fullBucket + ".cos." + region + ".localhost:" + std::to_string(store_.port());
}

void FakeCosStore::setSecurityToken(std::string token) {
  store_.locked([&] { token_ = std::move(token); });
}

// Derives a key from the secret and the time window, then signs a digest of the request with it,
// so a signature holds for that window only. The derived key is used as hex text, not as the raw
// HMAC bytes; a client that passes the bytes gets a different signature.
std::string FakeCosStore::signature(const std::string& secretKey, const std::string& keyTime,
                                    const std::string& httpString) {
  const std::string signKey = hexEncode(digest::hmacSha1(secretKey, keyTime));
  const std::string toSign = "sha1\n" + keyTime + "\n" + hexEncode(digest::sha1(httpString)) + "\n";
  return hexEncode(digest::hmacSha1(signKey, toSign));
}

LoopbackResponse FakeCosStore::route(const LoopbackRequest& request, FakeBucket::Contents& bucket) {

  const std::string host = request.header("host").value_or("");
  // Only the start is compared, because the Host header goes on with the port.
  if (!host.starts_with(bucket_ + ".cos." + region_ + ".localhost")) return xmlError("NoSuchBucket", 404);

  // The authorization's fields.
  std::map<std::string, std::string> auth;
  // Each field is cut at its first "=", so later ones stay in the value, and a field without one
  // is dropped. The reads through auth[...] below give an empty string for an absent field.
  for (const auto& field : split(request.header("authorization").value_or(""), '&')) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) auth[field.substr(0, eq)] = field.substr(eq + 1);
  }
  // Recorded before the signature is judged, so refused requests are seen too; one for another
  // host has already left.
  bucket.recordSignature(auth["q-signature"]);
  if (auth["q-sign-algorithm"] != "sha1") return xmlError("AccessDenied", 403);
  if (auth["q-ak"] != secretId_) return xmlError("InvalidAccessKeyId", 403);
  const std::string keyTime = auth["q-key-time"];
  // The two time fields must be the same text, so one window serves both the derived key and the
  // request.
  if (keyTime.empty() || auth["q-sign-time"] != keyTime) return xmlError("AccessDenied", 403);
  const auto times = split(keyTime, ';');
  if (times.size() != 2) return xmlError("AccessDenied", 403);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With now at 1000, a start of 1060 passes and 1061 does not; an end of 1000 passes and 999 does
  // not. stoll throws on text that is no number or is too large, which becomes a 403.
  try {
    // A little room for clocks that differ; none beyond the signature's end.
    if (std::stoll(times[0]) > now + 60 || std::stoll(times[1]) < now) return xmlError("RequestTimeTooSkewed", 403);
  } catch (const std::exception&) {
    return xmlError("AccessDenied", 403);
  }

  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) headers[toLowerAscii(name)] = std::string(trimAscii(value));
  std::map<std::string, std::string> query;
  for (const auto& [name, value] : rawQuery(request.query()))
    query[toLowerAscii(decodeQueryComponent(name))] = decodeQueryComponent(value);
  // Case kept for the store's own use of the parameters.
  std::map<std::string, std::string> q;
  // The same parameters are held twice: "uploadId" is found as "uploadid" in query, which the
  // signature uses, and as "uploadId" in q, which the operations use.
  for (const auto& [name, value] : rawQuery(request.query()))
    q[decodeQueryComponent(name)] = decodeQueryComponent(value);

  const auto headerList = split(auth["q-header-list"], ';');
  const auto paramList = split(auth["q-url-param-list"], ';');
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // The next checks refuse what arrived without being listed, and joinListed refuses what was
  // listed without arriving. Without the first kind, a header or parameter could be added after
  // signing and the signature would still match.
  if (!listed(headerList, "host")) return xmlError("AccessDenied", 403);
  for (const auto& [name, value] : headers)
    if ((name.starts_with("x-cos-") || name == "content-md5") && !listed(headerList, name))
      return xmlError("AccessDenied", 403);
  for (const auto& [name, value] : query)
    if (!listed(paramList, name)) return xmlError("AccessDenied", 403);
  const auto signedHeaders = joinListed(headerList, headers);
  const auto signedParams = joinListed(paramList, query);
  if (!signedHeaders || !signedParams) return xmlError("AccessDenied", 403);
  const std::string path = percentDecode(request.path());
  // Without parameters the third line is empty: GET of "/a%20b" gives "get", "/a b", an empty
  // line, then the headers. The path goes in decoded.
  const std::string httpString =
      toLowerAscii(request.method) + "\n" + path + "\n" + *signedParams + "\n" + *signedHeaders + "\n";
  if (auth["q-signature"] != signature(secretKey_, keyTime, httpString)) return xmlError("SignatureDoesNotMatch", 403);

  // An x-cos- header has to be listed to get this far, so the token compared here is covered by
  // the signature. With no token set, the header is not looked at.
  if (token_ && (!headers.count("x-cos-security-token") || headers.at("x-cos-security-token") != *token_))
    return xmlError("InvalidToken", 403);
  // A request without the header passes here; batch deletes and part uploads ask for it
  // themselves.
  if (auto md5 = request.header("content-md5"); md5 && *md5 != base64Encode(digest::md5(request.body)))
    return xmlError("BadDigest", 400);

  if (path == "/") {
    if (request.method == "POST" && q.count("delete")) {
      if (!request.header("content-md5")) return xmlError("MissingContentMD5", 400);
      Json root = xmlToMap(request.body)["Delete"];
      std::string reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>";
      // A body without a Delete element leads to a null value here instead of an index into a
      // non-object. Keys are decoded before the erase and escaped again for the reply, so
      // "a&amp;b" erases "a&b".
      for (const auto& object : ensureList(root.is_object() ? root["Object"] : Json())) {
        const std::string key = decodeXmlText(object.at("Key").get<std::string>());
        bucket.erase(key);
        reply += "<Deleted><Key>" + escapeXml(key) + "</Key></Deleted>";
      }
      reply += "</DeleteResult>";
      return LoopbackResponse::text(reply, 200, "application/xml");
    }
    if (request.method != "GET") return xmlError("MethodNotAllowed", 405);
    const std::string prefix = q["prefix"];
    const std::string marker = q["marker"];
    const FakeBucket::Page page = bucket.page(prefix, marker);
    std::string contents;
    for (const auto& object : page.objects)
      contents += "<Contents><Key>" + escapeXml(object->first) + "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                  "<ETag>&quot;" + hexEncode(digest::md5(object->second)) + "&quot;</ETag><Size>" +
                  std::to_string(object->second.size()) + "</Size></Contents>";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket_ +
                       "</Name><Prefix>" + escapeXml(prefix) + "</Prefix><Marker>" + escapeXml(marker) +
                       "</Marker><MaxKeys>1000</MaxKeys><IsTruncated>" + (page.more ? "true" : "false") +
                       "</IsTruncated>";
    // The client sends this back as marker to get the next page, so it is written only when there
    // is one.
    if (page.more) body += "<NextMarker>" + escapeXml(page.last) + "</NextMarker>";
    body += contents + "</ListBucketResult>";
    return LoopbackResponse::text(body, 200, "application/xml");
  }

  const std::string key = path.substr(1);
  if (request.method == "GET") {
    if (auto reply = bucket.objectReply(key)) return *reply;
    return xmlError("NoSuchKey", 404);
  }
  // Tested before the plain DELETE, which would otherwise erase the object under the key instead
  // of dropping the upload.
  if (request.method == "DELETE" && q.count("uploadId")) {
    if (!bucket.abortUpload(q["uploadId"])) return xmlError("NoSuchUpload", 404);
    return LoopbackResponse::text("", 204);
  }
  if (request.method == "DELETE") {
    bucket.erase(key);
    return LoopbackResponse::text("", 204);
  }
  // Tested before the plain PUT, which would otherwise store a part's bytes as the whole object.
  if (request.method == "PUT" && (q.count("partNumber") || q.count("uploadId"))) {
    if (!bucket.hasUpload(q["uploadId"])) return xmlError("NoSuchUpload", 404);
    if (!request.header("content-md5")) return xmlError("MissingContentMD5", 400);
    bucket.putPart(q["uploadId"], std::stoi(q["partNumber"]), request.body);
    return LoopbackResponse{200, {{"ETag", "\"" + hexEncode(digest::md5(request.body)) + "\""}}, ""};
  }
  if (request.method == "PUT") {
    bucket.put(key, request.body);
    return LoopbackResponse{200, {{"ETag", "\"" + hexEncode(digest::md5(request.body)) + "\""}}, ""};
  }
  if (request.method == "POST" && q.count("uploads")) {
    // The id is escaped in the reply, so a "&" in it arrives as "&amp;" and the client must decode
    // it before sending it back as uploadId.
    const std::string id = bucket.startUpload("up&");
    return LoopbackResponse::text("<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Bucket>" +
                                      bucket_ + "</Bucket><Key>" + escapeXml(key) + "</Key><UploadId>" + escapeXml(id) +
                                      "</UploadId></InitiateMultipartUploadResult>",
                                  200, "application/xml");
  }
  if (request.method == "POST" && q.count("uploadId")) {
    // Recomputes the quoted MD5 that the part upload returned as its ETag. The quotes belong to
    // the comparison, and the part number plays no role.
    auto namedByDigest = [](int, const std::string& bytes, const std::string& etag) {
      return etag == "\"" + hexEncode(digest::md5(bytes)) + "\"";
    };
    switch (bucket.completeUpload(q["uploadId"], key, FakeBucket::completedParts(request.body), namedByDigest)) {
      case FakeBucket::Completion::noSuchUpload: return xmlError("NoSuchUpload", 404);
      case FakeBucket::Completion::invalidPart: return xmlError("InvalidPart", 400);
      case FakeBucket::Completion::done: break;
    }
    return LoopbackResponse::text("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult><Key>" +
                                      escapeXml(key) + "</Key></CompleteMultipartUploadResult>",
                                  200, "application/xml");
  }
  return xmlError("MethodNotAllowed", 405);
}

}  // namespace vellari::test
