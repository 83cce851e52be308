// The signers against servers that check signatures: azurite checks Shared
// Key itself, and the proxy in front of s3rver recomputes every V4 signature
// with the official signer. Each request is signed at the current time, as a
// client would sign it.
#include "net/http_client.h"
#include "plugins/signing/canonical.h"
#include "plugins/signing/azure_shared_key.h"
#include "plugins/signing/sign_time.h"
#include "plugins/signing/sigv4.h"
#include "support/test_env.h"
#include "support/test_peers.h"
#include "utils/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vellari::signing {
namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// Blocks until the reply is there, which is why the lambda may hold the request by reference. Any
// status is let through, since the tests assert on refusals such as 403 and 400 just as they do on
// successes.
Reply send(HttpRequest request) {
  request.acceptAnyStatus();
  request.responseType = ResponseType::plain;
  return test::run([&]() -> Task<Reply> {
    HttpClient client;
    auto response = co_await client.send(std::move(request));
    Reply reply;
    reply.status = response.statusCode;
    reply.body = response.body;
    co_return reply;
  });
}

// "http://127.0.0.1:1234/base" -> {"http://127.0.0.1:1234", "127.0.0.1:1234", "/base"}.
struct Endpoint {
  std::string origin, host, path;
};
// The url must contain "://", because the host is taken to start three characters after the place
// where it is found.
Endpoint splitEndpoint(const std::string& url) {
  auto hostStart = url.find("://") + 3;
  auto pathStart = url.find('/', hostStart);
  // Without a slash after the host the path is empty and the origin is the whole url; substr would
  // throw if it were given npos.
  if (pathStart == std::string::npos) pathStart = url.size();
  return {url.substr(0, pathStart), url.substr(hostStart, pathStart - hostStart),
          url.substr(pathStart)};
}

// The path and query as a client sends them: each segment and each name and
// value strictly percent-encoded, a bare name for an empty value.
std::string encodePath(const std::string& key) {
  // Each segment brings its own leading slash, so "a/b" gives "/a/b" and an empty key would give
  // "/". Callers test for an empty key first for that reason.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    // For the last segment slash is npos; the count is then larger than what remains, and substr
    // stops at the end of the key.
    out += "/" + percentEncode(key.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}
// Pairs go out in the order given; sorting is left to the signers. {"uploads", ""} is sent as
// ?uploads.
std::string queryString(const QueryPairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    out += out.empty() ? "?" : "&";
    out += percentEncode(name);
    if (!value.empty()) out += "=" + percentEncode(value);
  }
  return out;
}

// A key with a blank, reserved characters and a non-ASCII letter.
const std::string kKey = "signing/a b+c&=%\xC3\xA9.txt";

class AzuriteSigningTest : public ::testing::Test {
 protected:
  // Builds, signs and sends one request. The signer gets the same path and query that form the
  // url, so the two can't drift apart. The caller puts content-length into extra, and it has to
  // match the body.
  Reply request(const std::string& method, const std::string& key, const QueryPairs& query,
                HttpHeaders extra, const std::string& body, const std::string& accountKey) {
    auto endpoint = splitEndpoint(url_);
    // An empty key addresses the container itself, as the listing does.
    auto path = endpoint.path + encodePath(container_) + (key.empty() ? "" : encodePath(key));
    HttpHeaders headers{{"host", endpoint.host},
                        {"x-ms-date", formatHttpDate(std::chrono::system_clock::now())},
                        {"x-ms-version", "2023-11-03"}};
    // Has to come before signing: content-length and the x-ms- headers are part of the signed
    // text, and one added later would not match the signature.
    for (const auto& [name, value] : extra) headers.set(name, value);
    headers.add("authorization",
                buildAzureAuthorization(account_, accountKey, headers, method, query, path));
    auto req = HttpRequest::make(method, endpoint.origin + path + queryString(query));
    req.headers = headers;
    if (method == "PUT") req.setBytes(body);
    return send(std::move(req));
  }

  // The test fills these from the peer's settings before its first request. The account key is
  // passed on each call instead, so that a wrong one can be tried.
  std::string url_, account_, key_, container_;
};

TEST_F(AzuriteSigningTest, AcceptsTheSignedRequestsAndRefusesAWrongKey) {
  VELLARI_REQUIRE_PEER(peer, "azurite");
  url_ = peer["VELLARI_AZURITE_ENDPOINT"];
  account_ = peer["VELLARI_AZURITE_ACCOUNT"];
  key_ = peer["VELLARI_AZURITE_KEY"];
  container_ = peer["VELLARI_AZURITE_CONTAINER"];

  auto put = request("PUT", kKey, {}, {{"content-length", "5"}, {"x-ms-blob-type", "BlockBlob"}},
                     "hello", key_);
  EXPECT_EQ(put.status, 201) << put.body;
  // A length of zero is the special case of this scheme: the header says 0 while the signed text
  // has an empty line.
  auto empty = request("PUT", "signing/empty", {},
                       {{"content-length", "0"}, {"x-ms-blob-type", "BlockBlob"}}, "", key_);
  EXPECT_EQ(empty.status, 201) << empty.body;
  auto get = request("GET", kKey, {}, {}, "", key_);
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.body, "hello");
  QueryPairs list{{"restype", "container"}, {"comp", "list"}, {"prefix", "signing/"},
                       {"maxresults", "5000"}};
  auto listed = request("GET", "", list, {}, "", key_);
  EXPECT_EQ(listed.status, 200) << listed.body;
  // The listing is XML, so the & of the key comes back as &amp;.
  EXPECT_NE(listed.body.find("signing/a b+c&amp;=%\xC3\xA9.txt"), std::string::npos) << listed.body;

  // Valid base64 of 64 bytes, so the signer accepts it and the refusal comes from the server. A
  // malformed key would throw before anything was sent.
  auto wrong = request("GET", kKey, {}, {}, "", base64Encode(std::string(64, 'k')));
  EXPECT_EQ(wrong.status, 403) << wrong.body;
}

class S3SigningTest : public ::testing::Test {
 protected:
  // A non-empty signedBody is hashed and signed in place of the body that is sent, which lets a
  // test fake a changed payload. Left empty, it means that the body itself is hashed.
  Reply request(const std::string& method, const std::string& key, const QueryPairs& query,
                const std::string& body, const std::string& secret,
                const std::string& signedBody = {}) {
    auto endpoint = splitEndpoint(url_);
    // The bucket is the first path segment; any path in the endpoint url is not used here.
    auto path = encodePath(bucket_) + (key.empty() ? "" : encodePath(key));
    // Read once and used for both the header and the signature: two readings could fall into
    // different seconds and disagree.
    auto amzDate = formatAmzDateTime(std::chrono::system_clock::now());
    auto hash = payloadHashHex(signedBody.empty() ? body : signedBody);
    HttpHeaders headers{{"host", endpoint.host}, {"x-amz-content-sha256", hash}, {"x-amz-date", amzDate}};
    // Added ahead of the authorization so that the signer sees it among the headers.
    if (method == "PUT") headers.add("content-length", std::to_string(body.size()));
    headers.add("authorization",
                buildV4Authorization(kS3V4Profile, {accessKeyId_, secret, region_}, amzDate,
                                     headers, method, hash, query, path));
    auto req = HttpRequest::make(method, endpoint.origin + path + queryString(query));
    req.headers = headers;
    if (method == "PUT") req.setBytes(body);
    return send(std::move(req));
  }

  std::string url_, bucket_, region_, accessKeyId_, secret_;
};

TEST_F(S3SigningTest, TheOfficialSignerAgreesAndAWrongSecretIsRefused) {
  VELLARI_REQUIRE_PEER(peer, "s3");
  url_ = peer["VELLARI_S3_ENDPOINT"];
  bucket_ = peer["VELLARI_S3_BUCKET"];
  region_ = peer["VELLARI_S3_REGION"];
  accessKeyId_ = peer["VELLARI_S3_ACCESS_KEY_ID"];
  secret_ = peer["VELLARI_S3_SECRET_ACCESS_KEY"];

  auto put = request("PUT", kKey, {}, "hello", secret_);
  EXPECT_EQ(put.status, 200) << put.body;
  auto get = request("GET", kKey, {}, "", secret_);
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.body, "hello");
  QueryPairs list{{"list-type", "2"}, {"prefix", "signing/"}, {"max-keys", "1000"}};
  auto listed = request("GET", "", list, "", secret_);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("<Key>signing/a b+c&amp;=%\xC3\xA9.txt</Key>"), std::string::npos)
      << listed.body;
  // Sent as ?uploads, with no equals sign, although the canonical form that is signed reads
  // "uploads=".
  auto initiated = request("POST", "signing/big.bin", {{"uploads", ""}}, "", secret_);
  EXPECT_EQ(initiated.status, 200) << initiated.body;
  // The tag is 10 characters long, so <UploadId>abc</UploadId> is cut to "abc</UploadId>..." here
  // and to "abc" at the next bracket.
  auto id = initiated.body.substr(initiated.body.find("<UploadId>") + 10);
  id = id.substr(0, id.find('<'));
  // A signed query of two parameters (s3rver answers no abort of an upload: 405).
  auto part = request("PUT", "signing/big.bin", {{"partNumber", "1"}, {"uploadId", id}}, "part one",
                      secret_);
  EXPECT_EQ(part.status, 200) << part.body;

  // The same read succeeded above, so the secret is the only thing that differs.
  auto wrong = request("GET", kKey, {}, "", secret_ + "x");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_NE(wrong.body.find("SignatureDoesNotMatch"), std::string::npos) << wrong.body;
  // "hellO" has the length of "hello", and the signature over the declared hash is valid. Only the
  // hash of the received bytes is off, hence 400 and not the 403 of a bad signature.
  auto tampered = request("PUT", kKey, {}, "hellO", secret_, "hello");
  EXPECT_EQ(tampered.status, 400) << tampered.body;
}

}  // namespace
}  // namespace vellari::signing
