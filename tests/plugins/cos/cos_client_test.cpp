// The COS client: settings, addressing and signed headers against a scripted
// loopback peer, batch deletes and multipart failures, and the channel
// through the conformance suite against a stand-in of the store that
// recomputes every signature on its own.
#include "plugins/cos/cos_channel.h"
#include "plugins/signing/cos_signer.h"
#include "support/channels/channel_conformance.h"
#include "support/stores/fake_cos_store.h"
#include "support/channels/provider_http_faults.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/app_error.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The complete configuration that the cases below vary. Bucket and appId together give the full
// bucket name archive-125.
Json cosConfig() {
  return {{"bucket", "archive"}, {"appId", "125"}, {"region", "ap-x"}, {"secretId", "AKID"}, {"secretKey", "s3cr3t"}};
}

using test::with;
using test::failureOf;

// Stands in for the store's host naming: archive-125 and ap-x give archive-125.cos.ap-x.test.
std::string cosRegional(const std::string& bucket, const std::string& region) {
  return bucket + ".cos." + region + ".test";
}

// The scripted peer's origin with a host name, so that the Host header is
// the endpoint's.
std::string scriptedEndpoint(const test::FakeScriptedHttpServer& peer) {
  auto endpoint = peer.origin();
  // Nine is the length of 127.0.0.1. An origin without that text would make replace throw
  // std::out_of_range.
  endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
  return endpoint;
}

TEST(CosSettings, TheFullBucketNameCarriesTheAppIdOnce) {
  struct Case {
    Json config;
    std::string bucket;
  };
  // The suffix is added unless the bucket already ends in it: archive-1250 does not end in -125,
  // so it becomes archive-1250-125. A null appId falls through to the alias appid, whose value is
  // trimmed, but an empty appId leaves the bucket bare.
  const Case cases[] = {
      {cosConfig(), "archive-125"},
      {with(cosConfig(), {{"bucket", "archive-125"}}), "archive-125"},
      {with(cosConfig(), {{"appId", nullptr}, {"appid", " 125 "}}), "archive-125"},
      {with(cosConfig(), {{"appId", ""}}), "archive"},
      {with(cosConfig(), {{"bucket", "archive-1250"}}), "archive-1250-125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(TencentCOSClient(c.config, cosRegional).options().bucket, c.bucket);
  }
}

TEST(CosSettings, SignatureLifetime) {
  // A key that is present but unreadable ends the search with the default of 900, so "abc" hides
  // the alias's 60. Only a null passes on to the alias. A number too large for 64 bits also gives
  // 900.
  const std::pair<Json, std::int64_t> cases[] = {
      {Json::object(), 900},
      {{{"signExpiresInSeconds", "600"}}, 600},
      {{{"signExpiresInSeconds", "abc"}, {"expiresInSeconds", "60"}}, 900},
      {{{"signExpiresInSeconds", nullptr}, {"expiresInSeconds", 60}}, 60},
      {{{"expiresInSeconds", "99999999999999999999"}}, 900},
  };
  for (const auto& [more, seconds] : cases) {
    SCOPED_TRACE(more.dump());
    EXPECT_EQ(TencentCOSClient(with(cosConfig(), more), cosRegional).options().signExpiresInSeconds, seconds);
  }
}

TEST(CosSettings, AMissingRequiredKeyNamesItsAliases) {
  struct Case {
    Json config;
    std::string message;
  };
  // A blank value counts as missing. When region and secret are both absent, region is the one
  // reported, so the order of the checks is part of the expected text.
  const Case cases[] = {
      {with(cosConfig(), {{"secretKey", " "}}),
       "Tencent COS config missing required fields: secretKey/accessKeySecret/tmpSecretKey"},
      // The default host needs the region.
      {with(cosConfig(), {{"secretKey", " "}, {"region", nullptr}}),
       "Tencent COS config missing required fields: region"},
  };
  for (const auto& c : cases) {
    try {
      TencentCOSClient client(c.config, cosRegional);
      ADD_FAILURE() << "no failure: " << c.message;
    } catch (const ConfigStateError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // With an endpoint, the address needs neither bucket nor region.
  TencentCOSClient endpointOnly({{"endpoint", "cos.test"}, {"secretId", "id"}, {"secretKey", "key"}}, cosRegional);
  EXPECT_EQ(endpointOnly.buildRequestUri("k", {}), "https://cos.test/k");
}

TEST(CosAddressing, PathAndQueryAreEncodedAsAddressComponents) {
  struct Case {
    const char* name;
    Json config;
    std::string key;
    QueryParameters query;
    std::string uri;
    std::string hostHeader;
  };
  // Path and query follow different rules. In the path a space becomes %20 and + & = ; stay; in
  // the query a space becomes + and a real + becomes %2B. The key loses one leading slash before
  // it is joined, so //k under /base/ gives /base//k. An address given in the configuration keeps
  // its own scheme even when another is configured, and its port is left out of the Host header
  // when it is the scheme's default.
  const Case cases[] = {
      {"cosRegional host", cosConfig(), "/a b/c+d&e=f;é", {},
       "https://archive-125.cos.ap-x.test/a%20b/c+d&e=f;%C3%A9", "archive-125.cos.ap-x.test"},
      {"query component", cosConfig(), "", {{"prefix", "a b/é+"}, {"max-keys", "1000"}, {"marker", nullptr}},
       "https://archive-125.cos.ap-x.test/?prefix=a+b%2F%C3%A9%2B&max-keys=1000&marker",
       "archive-125.cos.ap-x.test"},
      {"bare keys", cosConfig(), "k", {{"delete", nullptr}}, "https://archive-125.cos.ap-x.test/k?delete",
       "archive-125.cos.ap-x.test"},
      {"endpoint as given, with base path and port", with(cosConfig(), {{"endpoint", "http://cos.test:8080/base/"}}),
       "//k", {{"uploadId", "x y"}}, "http://cos.test:8080/base//k?uploadId=x+y", "cos.test:8080"},
      {"default port dropped", with(cosConfig(), {{"baseUrl", "https://cos.test:443"}, {"scheme", "http"}}), "k", {},
       "https://cos.test/k", "cos.test"},
      {"scheme for the default host", with(cosConfig(), {{"protocol", "http"}}), "k", {},
       "http://archive-125.cos.ap-x.test/k", "archive-125.cos.ap-x.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TencentCOSClient client(c.config, cosRegional);
    EXPECT_EQ(client.buildRequestUri(c.key, c.query), c.uri);
    EXPECT_EQ(client.hostHeader(), c.hostHeader);
  }
  // The path to sign is the key before encoding, with a slash standing for the empty key.
  EXPECT_EQ(TencentCOSClient::signPath("/a b/é"), "/a b/é");
  EXPECT_EQ(TencentCOSClient::signPath(""), "/");
}

TEST(CosAddressing, ABucketOrRegionThatWouldChangeTheStoresHostIsRefused) {
  for (const Json& more : {Json{{"bucket", "evil.test/x"}, {"appId", nullptr}}, Json{{"region", "x.evil.test#"}},
                           Json{{"bucket", "a@evil.test"}, {"appId", nullptr}}}) {
    SCOPED_TRACE(more.dump());
    // The client is built without cosRegional, so its default host naming applies. In an address /
    // and # end the host and @ starts it anew, so each value would move the request elsewhere. The
    // null appId keeps a suffix from being added to the bucket.
    EXPECT_THROW(TencentCOSClient client(with(cosConfig(), more)), ConfigStateError);
  }
}

TEST(CosClient, EveryHeaderIsSignedOverTheUnencodedKey) {
  test::FakeScriptedHttpServer peer;
  // The signature and the Date header both depend on the time, so the clock is fixed at 2024-01-02
  // 03:04:05 UTC. With a lifetime of 600 the signature ends at 1704164645 + 600 = 1704165245.
  ClockOverride clock(sys_seconds{seconds{1704164645}});
  TencentCOSClient client(
      with(cosConfig(), {{"endpoint", scriptedEndpoint(peer) + "/base"}, {"tmpToken", "tok"}, {"expiresInSeconds", 600}}),
      cosRegional);
  test::run([&]() -> Task<void> { co_await client.putObject("/a b.txt", bytesOfText("abc")); });
  auto r = peer.requests().at(0);
  EXPECT_EQ(r.target, "/base/a%20b.txt");
  EXPECT_EQ(r.header("content-md5"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(r.header("date"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(r.header("x-cos-security-token"), "tok");
  const std::string auth = r.header("authorization").value_or("");
  // Header names are listed in lower case and sorted. The token's header is among them, and the
  // parameter list is empty because a plain put has no query.
  EXPECT_NE(auth.find("q-sign-time=1704164645;1704165245&q-key-time=1704164645;1704165245&"
                      "q-header-list=content-length;content-md5;date;host;x-cos-security-token&q-url-param-list=&"),
            std::string::npos)
      << auth;
  // Rebuilds the signed set from what the peer received. Authorization cannot cover itself, and
  // accept and user-agent are absent from the header list above, so adding them would give another
  // signature.
  HttpHeaders headers;
  for (const auto& [name, value] : r.headers)
    if (!headerNameEquals(name, "authorization") && !headerNameEquals(name, "accept") &&
        !headerNameEquals(name, "user-agent"))
      headers.add(name, value);
  // The signed path is /a b.txt: neither encoded nor prefixed with /base, although the request
  // line carries /base/a%20b.txt.
  EXPECT_EQ(auth, signing::buildCosAuthorization({"AKID", "s3cr3t"}, headers, "PUT", Clock::now(), {}, "/a b.txt", 600));
}

TEST(CosClient, ListingPagesByMarkerUntilAPageIsNotTruncated) {
  test::FakeScriptedHttpServer peer;
  peer.answerXml(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>p/a&amp;b</NextMarker>"
      "<Contents><Key>p/a&amp;b</Key><Size>5</Size><ETag>&quot;e1&quot;</ETag>"
      "<LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents></ListBucketResult>");
  peer.answerXml(
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>p/c</Key><Size>x</Size></Contents><Contents><Key>p/d</Key></Contents></ListBucketResult>");
  // "True" is not "true": the listing ends there.
  peer.answerXml("<ListBucketResult><IsTruncated>True</IsTruncated><NextMarker>p/d</NextMarker></ListBucketResult>");
  TencentCOSClient client(with(cosConfig(), {{"endpoint", scriptedEndpoint(peer)}}), cosRegional);
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client.listDir("/p"); });
  // The marker is NextMarker with its entity decoded and then encoded for the query: p/a&amp;b
  // becomes p%2Fa%26b. The second page says it is truncated but names no next marker, which ends
  // the listing after two requests.
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{"GET /?prefix=p&max-keys=1000",
                                                    "GET /?prefix=p&max-keys=1000&marker=p%2Fa%26b"}));
  ASSERT_EQ(listed.size(), 3u);
  // The key is the decoded element text; `info` keeps the text as listed.
  EXPECT_EQ(listed[0].key, "p/a&b");
  // In info the ETag is decoded, unlike the key, and the size is a number.
  EXPECT_EQ(listed[0].info, (Json{{"key", "p/a&amp;b"}, {"size", 5}, {"etag", "\"e1\""},
                                  {"lastModified", "2024-01-02T03:04:05.000Z"}}));
  // A size that is not a number is listed as 0 and does not fail the listing.
  EXPECT_EQ(listed[1].info["size"], 0);
  EXPECT_EQ(listed[2].key, "p/d");

  // This page does name a next marker, so the spelling "True" alone is what stops the listing
  // after one request.
  test::FakeScriptedHttpServer last;
  last.answerXml("<ListBucketResult><IsTruncated>True</IsTruncated><NextMarker>m</NextMarker></ListBucketResult>");
  TencentCOSClient other(with(cosConfig(), {{"endpoint", scriptedEndpoint(last)}}), cosRegional);
  EXPECT_TRUE(test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await other.listDir(""); }).empty());
  EXPECT_EQ(last.lines().size(), 1u);
}

TEST(CosDelete, TheBatchBodyEscapesKeysWithoutTheirLeadingSlash) {
  // The leading slash goes, as it does in request addresses, so both ways of deleting name the
  // same object. Escaping keeps a key with & or < from breaking the XML.
  EXPECT_EQ(buildCosDeleteBody({"/a&b.txt", "c<d"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>false</Quiet>"
            "<Object><Key>a&amp;b.txt</Key></Object><Object><Key>c&lt;d</Key></Object></Delete>");
}

TEST(CosDelete, TheFirstListedErrorFailsTheBatch) {
  struct Case {
    const char* reply;
    std::string error;
  };
  // The reply can list failures per key, so the body has to be read even when the request itself
  // succeeded. The message joins code and text; a missing code reads Unknown, and an Error without
  // child elements gives the short form. The first Error counts even if a later one has a code.
  const Case cases[] = {
      {"<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>", ""},
      {"<DeleteResult/>", ""},
      {"<DeleteResult><Error><Key>a</Key><Code>AccessDenied</Code></Error></DeleteResult>",
       "Bad state: COS delete failed: AccessDenied"},
      {"<DeleteResult><Error><Message>no &amp; way</Message></Error><Error><Code>Second</Code></Error></DeleteResult>",
       "Bad state: COS delete failed: Unknown no & way"},
      {"<DeleteResult><Error>flat</Error></DeleteResult>", "Bad state: COS delete failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Stays empty when nothing is thrown, so an empty expected text means success.
    std::string error;
    try {
      checkCosDeleteResult(c.reply);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(CosDelete, OneKeyIsOneDeleteAndManyGoInBatchesOfAThousand) {
  test::FakeCosStore peer("AKID", "s3cr3t", "ap-x", "archive-125");
  // Sends the bucket's host to the fake store. The scheme must be http below, as the client would
  // otherwise default to https.
  auto hosts = [&](const std::string& b, const std::string& r) { return peer.regionalHost(b, r); };
  auto client = [&] { return TencentCOSClient(with(cosConfig(), {{"scheme", "http"}}), hosts); };
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back("k/" + std::to_string(i));
  test::run([&]() -> Task<void> {
    auto c = client();
    co_await c.putObject("k/7", bytesOfText("x"));
    // Both entries of empty are left with no key once the leading slash is gone; a DELETE for them
    // would address the bucket.
    std::vector<std::string> none, empty = {"", "/"}, one = {"/k/7"};
    co_await c.delObjects(none);
    co_await c.delObjects(empty);  // never the bucket itself
    co_await c.delObjects(one);
    co_await c.delObjects(keys);
  });
  // The empty lists leave no request. The 2500 keys go as 1000, 1000 and 500, hence three POSTs.
  // They include k/7 again, which is already deleted by then, and this does not fail the batch.
  EXPECT_EQ(peer.requests(),
            (std::vector<std::string>{"PUT /k/7", "DELETE /k/7", "POST /?delete", "POST /?delete", "POST /?delete"}));
  EXPECT_EQ(peer.object("k/7"), std::nullopt);
}

TEST(CosDelete, AFailingBatchStopsTheDeletion) {
  test::FakeScriptedHttpServer peer;
  peer.answerXml("<DeleteResult><Error><Code>AccessDenied</Code><Message>m</Message></Error></DeleteResult>");
  TencentCOSClient client(with(cosConfig(), {{"endpoint", scriptedEndpoint(peer)}}), cosRegional);
  // More entries than one batch of 1000 holds, so the single request seen below shows that the
  // rest was given up.
  std::vector<std::string> keys(1500, "k");
  EXPECT_EQ(failureOf([&]() -> Task<void> { co_await client.delObjects(keys); }),
            "Bad state: COS delete failed: AccessDenied m");
  ASSERT_EQ(peer.lines(), std::vector<std::string>{"POST /?delete"});
  auto r = peer.requests().at(0);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  // The checksum is taken over the body as received, in the base64 form of the raw digest, so this
  // holds for whatever keys the batch carries.
  EXPECT_EQ(r.header("content-md5"), base64Encode(digest::md5(r.body)));
}

class CosMultipartTest : public test::AppTest {
 protected:
  // The size is part of the name, so files of different sizes do not overwrite each other. The
  // stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned.
  fs::path localFile(std::size_t size) {
    auto file = appSupport() / ("local-" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << std::string(size, 'z');
    return file;
  }
};

TEST_F(CosMultipartTest, APartWithoutEtagAbortsAndAMissingUploadIdAbortsNothing) {
  const auto file = localFile(10);
  // With both limits at 4 bytes, the 10-byte file is sent in parts, which would be 4, 4 and 2
  // bytes long.
  const ObjectUploadLimits limits{4, 4};
  {
    test::FakeScriptedHttpServer peer;
    peer.answerXml("<InitiateMultipartUploadResult><UploadId>id&amp;1</UploadId></InitiateMultipartUploadResult>");
    peer.answerEtag("\"p1\"");
    peer.answer(test::LoopbackResponse::text(""));  // part 2 without ETag
    TencentCOSClient client(with(cosConfig(), {{"endpoint", scriptedEndpoint(peer)}}), cosRegional, limits);
    EXPECT_EQ(failureOf([&]() -> Task<void> { co_await client.putFile(file.string(), "big"); }),
              "Bad state: COS multipart part etag is missing");
    // The third part is not sent once the second has no ETag. The DELETE drops the upload, and the
    // caller still sees the ETag failure. The decoded id id&1 is encoded again as id%261 in each
    // address.
    EXPECT_EQ(peer.lines(), (std::vector<std::string>{"POST /big?uploads", "PUT /big?partNumber=1&uploadId=id%261",
                                                      "PUT /big?partNumber=2&uploadId=id%261",
                                                      "DELETE /big?uploadId=id%261"}));
    auto part = peer.requests().at(1);
    // The checksum covers the four bytes of this part, not the whole file.
    EXPECT_EQ(part.header("content-md5"), base64Encode(digest::md5(std::string("zzzz"))));
  }
  {
    test::FakeScriptedHttpServer peer;
    peer.answerXml("<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>");
    TencentCOSClient client(with(cosConfig(), {{"endpoint", scriptedEndpoint(peer)}}), cosRegional, limits);
    EXPECT_EQ(failureOf([&]() -> Task<void> { co_await client.putFile(file.string(), "big"); }),
              "Bad state: COS multipart upload id is missing");
    // Without an id there is no upload to name, so neither a part nor an abort follows.
    EXPECT_EQ(peer.lines(), std::vector<std::string>{"POST /big?uploads"});
  }
}

// Joins one fake store, one provider whose hosts lead to that store, and the faults for its
// requests. The provider's host function captures this, so the harness must stay where it was
// built and outlive the requests of the channels it hands out.
class CosHarness : public test::ChannelHarness {
 public:
  explicit CosHarness(ObjectUploadLimits limits)
      : peer_("AKIDcos1", "cos-secret-Vq8", "ap-test", "archive-125"),
        provider_(std::make_shared<const ObjectStoreProvider>(tencentCosProvider(
            [this](const std::string& b, const std::string& r) { return peer_.regionalHost(b, r); }, limits))) {
    // Small pages make a listing of more than four objects take several requests.
    peer_.setPageSize(4);
    // Must stay the same text as sessionToken in make and the entry in secrets.
    peer_.setSecurityToken("cos-token-7Hd");
  }
  // Takes the secret from the store itself, so both sides sign with the same one. The wrong secret
  // below differs only on the client's side, and the store's own computation then disagrees.
  std::shared_ptr<BaseChannel> channel() override { return make(peer_.secretKey()); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-the-secret"); }
  // The refusal comes from faults_ and not from the store, with a body shaped like the store's XML
  // errors.
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status, "<Error><Code>Refused</Code></Error>");
  }
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out = {peer_.secretKey(), "cos-token-7Hd"};
    // Holds the signatures of requests made so far, so a call before the traffic misses them.
    // Empty ones are left out because an empty string is found in any text.
    for (const auto& signature : peer_.signaturesSeen())
      if (!signature.empty()) out.push_back(signature);
    return out;
  }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    // Uses the aliases appid, accessKeyId, accessKeySecret and sessionToken, where cosConfig uses
    // the main names, so the suite also runs through the alias lookup.
    Json config = {{"scheme", "http"},    {"bucket", "archive"},         {"appid", "125"},
                   {"region", "ap-test"}, {"accessKeyId", "AKIDcos1"},    {"accessKeySecret", secret},
                   {"sessionToken", "cos-token-7Hd"}};
    return std::make_shared<ObjectStoreChannel>(std::move(config), "cos", "u1", provider_);
  }
  test::FakeCosStore peer_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
  // Faults end with their object's scope, so as a member they last as long as the harness and do
  // not reach the next one.
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam cosParam() {
  const ObjectUploadLimits limits{3u << 20, 1u << 20};
  test::ChannelConformanceParam p;
  p.name = "tencent_cos";
  // Each call builds a new harness with its own store. The limits are captured by value because
  // the factory is used after this function has returned.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<CosHarness>(limits); };
  p.chunkSize = limits.partSize;
  // Three full parts and 7 bytes more, so the upload ends in a short fourth part. The size is
  // above both limits.
  p.largeFileBytes = 3 * limits.partSize + 7;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(Cos, cosParam());

}  // namespace
}  // namespace vellari
