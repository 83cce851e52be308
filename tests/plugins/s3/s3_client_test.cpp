// The S3-compatible client's addressing, listing, deletes and uploads,
// against a loopback server that answers from a script and records what it
// was sent. The signatures themselves are checked against the official
// signer through the peer (s3_peer_test.cpp).
#include "plugins/s3/s3_channels.h"
#include "plugins/s3/s3_client.h"
#include "support/channels/provider_http_faults.h"
#include "support/core/bytes_text.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

using test::LoopbackRequest;
using test::LoopbackResponse;

// A complete configuration except for an endpoint. Tests lay changes over it, and a key set to
// null counts as absent.
Json s3Config() {
  return {{"bucket", "bk"}, {"region", "us-east-1"}, {"accessKeyId", "AKID"}, {"accessKeySecret", "s3cr3t"}};
}

using test::with;

// Distinct made-up hosts for the three providers, so an address built from the wrong provider's
// host shows in the comparison. The R2 domain starts with a dot because the account id is put
// directly in front of it.
S3ProviderHosts testHosts() {
  S3ProviderHosts hosts;
  hosts.amazonRegionalHost = [](const std::string& region) { return "s3." + region + ".aws.test"; };
  hosts.googleCloudStorageHost = "gcs.test";
  hosts.cloudflareR2Domain = ".r2.test";
  return hosts;
}

TEST(S3Addressing, RequestAddressHostAndPath) {
  struct Case {
    const char* name;
    // The provider's factory is part of the row, so one loop can check all three providers with
    // the same two comparisons.
    std::function<std::unique_ptr<S3CompatibleClient>(Json)> make;
    Json config;
    std::string key;
    // Kept apart from the host header because the two must agree: port 9000 is named in both, and
    // 443 on https is dropped from both.
    std::string uri;
    std::string hostHeader;
  };
  auto amazon = [](Json c) { return makeAmazonS3Client(std::move(c), testHosts()); };
  auto gcs = [](Json c) { return makeGoogleCloudStorageClient(std::move(c), testHosts()); };
  auto r2 = [](Json c) { return makeCloudflareR2Client(std::move(c), testHosts()); };
  // Path style puts the bucket after the endpoint's own path, as in "/s3/bk/...". Otherwise the
  // bucket goes in front of the host, unless the host already starts with it. Amazon rows are
  // virtual-hosted unless path style is asked for, while Google and R2 rows use path style unless
  // it is turned off. An endpoint without a scheme gets https, and a custom domain needs no
  // bucket, since it stands for one.
  const Case cases[] = {
      {"path style under a base path", amazon,
       with(s3Config(), {{"endpoint", "http://minio.test:9000/s3/"}, {"usePathStyle", true}}), "a b/c.json",
       "http://minio.test:9000/s3/bk/a%20b/c.json", "minio.test:9000"},
      {"leading slash and odd characters", amazon,
       with(s3Config(), {{"endpoint", "http://minio.test:9000"}, {"forcePathStyle", "TRUE"}}), "/x/é+&.json",
       "http://minio.test:9000/bk/x/%C3%A9%2B%26.json", "minio.test:9000"},
      {"the bucket itself, path style", amazon,
       with(s3Config(), {{"endpoint", "http://minio.test:9000"}, {"usePathStyle", true}}), "",
       "http://minio.test:9000/bk", "minio.test:9000"},
      {"virtual-hosted, no scheme, port 9000", amazon, with(s3Config(), {{"endpoint", "store.test:9000"}}), "k",
       "https://bk.store.test:9000/k", "bk.store.test:9000"},
      {"virtual-hosted host already names the bucket", amazon,
       with(s3Config(), {{"endpoint", "https://bk.store.test"}}), "k", "https://bk.store.test/k", "bk.store.test"},
      {"the bucket itself, virtual-hosted", amazon, with(s3Config(), {{"endpoint", "https://store.test"}}), "",
       "https://bk.store.test/", "bk.store.test"},
      {"a default port is not named", amazon, with(s3Config(), {{"endpoint", "https://store.test:443/"}}), "k",
       "https://bk.store.test/k", "bk.store.test"},
      {"custom domain", amazon,
       with(s3Config(), {{"endpoint", "http://cdn.test"}, {"customDomain", true}, {"bucket", nullptr}}), "k",
       "http://cdn.test/k", "cdn.test"},
      {"Amazon's regional host", amazon, with(s3Config(), {{"region", "eu-west-1"}, {"scheme", "http"}}), "k",
       "http://bk.s3.eu-west-1.aws.test/k", "bk.s3.eu-west-1.aws.test"},
      {"Google Cloud Storage", gcs, with(s3Config(), {{"region", nullptr}}), "k", "https://gcs.test/bk/k",
       "gcs.test"},
      {"Cloudflare R2 from the account id", r2, with(s3Config(), {{"accountID", " acc "}}), "k",
       "https://acc.r2.test/bk/k", "acc.r2.test"},
      {"Cloudflare R2 virtual-hosted on request", r2,
       with(s3Config(), {{"account", "acc"}, {"usePathStyle", false}}), "k", "https://bk.acc.r2.test/k",
       "bk.acc.r2.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.make(c.config);
    // With an empty key the address is the bucket itself: "/bk" in path style, "/" when the bucket
    // is in the host.
    EXPECT_EQ(client->buildRequestUri(c.key, {}), c.uri);
    EXPECT_EQ(client->hostHeader(), c.hostHeader);
  }
}

TEST(S3Addressing, RegionDefaultsAndTheMissingRegion) {
  auto withoutRegion = with(s3Config(), {{"region", nullptr}, {"endpoint", "http://minio.test:9000"}});
  // Signing needs the region, also with an endpoint.
  try {
    // The factory itself fails, before any request could be sent.
    makeAmazonS3Client(withoutRegion, testHosts());
    ADD_FAILURE() << "no failure";
  } catch (const ConfigStateError& e) {
    EXPECT_EQ(e.message(), "S3 config missing required fields: region/signRegion/signatureRegion");
  }
  // These two providers fall back to "auto" where Amazon's fails, although the same map is passed
  // to all three.
  EXPECT_EQ(makeGoogleCloudStorageClient(withoutRegion, testHosts())->options().region, "auto");
  EXPECT_EQ(makeCloudflareR2Client(withoutRegion, testHosts())->options().region, "auto");
  // An alias serves as well as the main key, and the blanks around its value are trimmed before
  // use.
  EXPECT_EQ(makeAmazonS3Client(with(withoutRegion, {{"signatureRegion", " ap-1 "}}))->options().region, "ap-1");
  // The channel's map stays as it was.
  Json config = withoutRegion;
  makeGoogleCloudStorageClient(config);
  // The client works with the region "auto" here, and that default must not appear in the caller's
  // map.
  EXPECT_EQ(config, withoutRegion);
}

TEST(S3Addressing, MissingKeysNameTheirAliases) {
  // The last return spells out `std::string` because a lambda's return statements must all deduce
  // the same type.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const ConfigStateError& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  // A value of blanks alone counts as missing, as trimming leaves nothing. The message joins the
  // accepted names with slashes, so a user sees all the spellings.
  EXPECT_EQ(message([] { makeAmazonS3Client(with(s3Config(), {{"accessKeySecret", "  "}})); }),
            "S3 config missing required fields: accessKeySecret/secretKey/keySecret");
  EXPECT_EQ(message([] { makeAmazonS3Client(with(s3Config(), {{"bucket", nullptr}})); }),
            "S3 config missing required fields: bucket");
  EXPECT_EQ(message([] { makeCloudflareR2Client(s3Config()); }),
            "Cloudflare R2 config missing required fields: accountId/account/accountID");
}

// A configuration the client cannot work with fails the channel's operation,
// mapped like any other failure, without a request.
TEST(S3Channels, AnUnusableConfigurationFailsTheFirstOperation) {
  struct Case {
    const char* name;
    ObjectStoreProvider row;
    Json config;
    // The step that the error's data names. R2 reports "createClient" and Amazon the "getFile"
    // that was called, although both fail before sending anything.
    std::string operation;
    std::string message;
  };
  const Case cases[] = {
      {"R2 without endpoint or account id", cloudflareR2Provider(testHosts()), s3Config(), "createClient",
       "Cloudflare R2 config missing required fields: accountId/account/accountID"},
      {"Amazon S3 without region", amazonS3Provider(testHosts()),
       with(s3Config(), {{"region", nullptr}, {"endpoint", "http://127.0.0.1:9"}}), "getFile",
       "S3 config missing required fields: region/signRegion/signatureRegion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the channel itself succeeds.
    ObjectStoreChannel channel(c.config, "r2", "u1", std::make_shared<const ObjectStoreProvider>(c.row));
    try {
      test::run([&]() -> Task<void> { co_await channel.getFile("vellari/DATA/u1/x", std::nullopt); });
      ADD_FAILURE() << "no failure";
    } catch (const AppException& e) {
      EXPECT_EQ(e.code(), "sync_remote_service_err");
      ASSERT_TRUE(e.data());
      EXPECT_EQ((*e.data())["operation"], c.operation);
      // The code is a general one, so the text of the underlying error has to be kept for the user
      // to learn which field is missing.
      EXPECT_NE(e.toString().find(c.message), std::string::npos) << e.toString();
    }
  }
}

// The scripted peer with the client's configuration for it.
class ScriptedStore : public test::FakeScriptedHttpServer {
 public:
  // `more` is laid over the rest last, so a test can replace even the endpoint. Path style keeps
  // the bucket out of the host name, and the client connects to the peer's origin as it stands.
  Json config(Json more = Json::object()) const {
    return with(with(s3Config(), {{"endpoint", origin()}, {"usePathStyle", true}}), more);
  }
};

TEST(S3Client, ListingFollowsTokensAndMarkersAcrossPages) {
  ScriptedStore store;
  // The token "t&amp;1" is decoded to "t&1" and sent as t%261. The second entry has a size that is
  // no number and leaves out the other fields.
  store.answerXml(
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>t&amp;1</NextContinuationToken>"
      "<Contents><Key>p/q/a&amp;b.json</Key><Size>12</Size><ETag>&quot;e1&quot;</ETag>"
      "<LastModified>2024-01-02T03:04:05.000Z</LastModified><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>p/q/b</Key><Size>abc</Size></Contents></ListBucketResult>");
  // No continuation token: the marker continues.
  store.answerXml(
      "<ListBucketResult><IsTruncated>TRUE</IsTruncated><NextMarker>m2</NextMarker>"
      "<Contents><Key>p/q/c</Key><Size>3</Size></Contents></ListBucketResult>");
  // Truncated without either: the listing ends.
  store.answerXml("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
  auto client = makeAmazonS3Client(store.config());
  // The leading slash of the directory is dropped, since the keys in the store have none.
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client->listDir("/p/q"); });
  // The marker "m2" travels in the continuation-token parameter, just as a real token does. The
  // third page is the last one asked for, although it still claims to be truncated.
  EXPECT_EQ(store.lines(), (std::vector<std::string>{
                               "GET /bk?list-type=2&prefix=p%2Fq&max-keys=1000",
                               "GET /bk?list-type=2&prefix=p%2Fq&max-keys=1000&continuation-token=t%261",
                               "GET /bk?list-type=2&prefix=p%2Fq&max-keys=1000&continuation-token=m2",
                           }));
  // Two entries from the first page, one from the second and none from the third, in the order the
  // pages came.
  ASSERT_EQ(listed.size(), 3u);
  // The key is the decoded element text; `info` keeps the text as listed.
  EXPECT_EQ(listed[0].key, "p/q/a&b.json");
  EXPECT_EQ(listed[0].info, (Json{{"key", "p/q/a&amp;b.json"},
                                  {"size", 12},
                                  {"etag", "\"e1\""},
                                  {"lastModified", "2024-01-02T03:04:05.000Z"},
                                  {"storageClass", "STANDARD"}}));
  // The size "abc" becomes 0 and does not fail the listing.
  EXPECT_EQ(listed[1].info["size"], 0);
  // An element that the page leaves out reads as null, not as an empty text.
  EXPECT_TRUE(listed[1].info["storageClass"].is_null());
  EXPECT_EQ(listed[2].key, "p/q/c");
}

// A store that hands back a token it gave before would keep the listing
// going for ever: the second time a token comes, the listing fails.
TEST(S3Client, AListingThatRepeatsItsTokenFails) {
  ScriptedStore store;
  auto page = [](const std::string& key, const std::string& token) {
    return "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
           "</NextContinuationToken><Contents><Key>" + key + "</Key></Contents></ListBucketResult>";
  };
  // The tokens run t1, t2, t1. The third page differs from the one just before it, so comparing
  // neighbours would not catch the loop; the client has to remember the tokens it has seen. The
  // fourth answer is there for a client that goes on regardless.
  store.answerXml(page("a", "t1"));
  store.answerXml(page("b", "t2"));
  store.answerXml(page("c", "t1"));
  store.answerXml(page("d", "t2"));
  auto client = makeAmazonS3Client(store.config());
  std::string failure;
  test::run([&]() -> Task<void> {
    try {
      co_await client->listDir("p");
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  EXPECT_NE(failure.find("repeats a continuation token"), std::string::npos) << failure;
  // The failure comes on reading the third page, before a request with the repeated token is sent
  // again.
  EXPECT_EQ(store.lines().size(), 3u);
}

TEST(S3Client, AnEmptyListingAndABrokenOne) {
  ScriptedStore store;
  store.answerXml("<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>");
  // The XML breaks off inside an element. Taking this for an empty listing would hide objects that
  // exist, so it has to fail.
  store.answerXml("<ListBucketResult><Contents>");
  auto client = makeAmazonS3Client(store.config());
  auto list = [&]() -> Task<std::vector<ListedObject>> { co_return co_await client->listDir(""); };
  EXPECT_TRUE(test::run(list).empty());
  EXPECT_THROW(test::run(list), std::runtime_error);
  // A parameter with an empty value is written as its bare name, without an equals sign.
  EXPECT_EQ(store.lines().at(0), "GET /bk?list-type=2&prefix&max-keys=1000");
}

// The channel deletes what the listing names, decoded, and only inside the
// directory.
TEST(S3Client, RemoveDirDeletesTheDecodedKeysInsideThePath) {
  ScriptedStore store;
  // The listing is by text prefix, so "vellari/DATA/u1" also brings up the neighbour "u10". The
  // channel has to drop that key itself, and keeps the key that equals the directory's own name.
  store.answerXml(
      "<ListBucketResult><Contents><Key>vellari/DATA/u1/a&amp;b.json</Key></Contents>"
      "<Contents><Key>vellari/DATA/u10/x.json</Key></Contents>"
      "<Contents><Key>vellari/DATA/u1</Key></Contents></ListBucketResult>");
  ObjectStoreChannel channel(store.config(), "s3", "u1", std::make_shared<const ObjectStoreProvider>(amazonS3Provider()));
  test::run([&]() -> Task<void> { co_await channel.removeDir("/vellari/DATA/u1"); });
  // The listed "a&amp;b.json" is decoded to "a&b.json" and encoded as a%26b.json. Sending the text
  // as listed would address an object that does not exist.
  EXPECT_EQ(store.lines(), (std::vector<std::string>{
                               "GET /bk?list-type=2&prefix=vellari%2FDATA%2Fu1&max-keys=1000",
                               "DELETE /bk/vellari/DATA/u1/a%26b.json",
                               "DELETE /bk/vellari/DATA/u1",
                           }));
}

TEST(S3Client, DeletesSkipEmptyKeysAndStopAtTheFirstFailure) {
  ScriptedStore store;
  // The answer for "a". The 500s after it are all used up by "b", one for each try.
  store.answer(LoopbackResponse::text("", 204));
  // A 500 is tried again (a delete repeats safely); one that lasts fails.
  for (std::size_t i = 0; i < test::ProviderHttpFaults::everyTry(); ++i)
    store.answer(LoopbackResponse::text("<Error/>", 500));
  auto client = makeAmazonS3Client(store.config());
  // An empty key would address the bucket itself, as a path of "/bk", so it has to be skipped and
  // not sent.
  const std::vector<std::string> keys = {"", "a", "b", "c"};
  EXPECT_THROW(test::run([&]() -> Task<void> { co_await client->delObjects(keys); }), HttpError);
  std::vector<std::string> expected = {"DELETE /bk/a"};
  // `resize` fills the new places with copies of the given line: one delete of "a", then all the
  // tries for "b". No request for "c" follows, because the first lasting failure ends the run.
  expected.resize(1 + test::ProviderHttpFaults::everyTry(), "DELETE /bk/b");
  EXPECT_EQ(store.lines(), expected);
}

TEST(S3Client, ReadsGiveNothingFor404AndFailOnOtherStatuses) {
  ScriptedStore store;
  // The answers are used in order by the three reads below: nothing for the 404, an error for the
  // 403, then the content.
  store.answer(LoopbackResponse::text("<Error><Code>NoSuchKey</Code></Error>", 404));
  store.answer(LoopbackResponse::text("<Error/>", 403));
  store.answer(LoopbackResponse::text("body"));
  auto client = makeAmazonS3Client(store.config());
  auto get = [&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await client->getObject("k", std::nullopt);
    co_return test::textOf(got);
  };
  EXPECT_EQ(test::run(get), std::nullopt);
  try {
    test::run(get);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.statusCode(), 403);
  }
  // The refusal before it leaves the client usable, and the next read works as normal.
  EXPECT_EQ(test::run(get), "body");
}

TEST(S3Client, RequestsCarryTheSignedHeadersAndTheSessionToken) {
  ScriptedStore store;
  // Signing takes the time from this clock. With it fixed, the timestamp header and the day inside
  // the credential have known values.
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) +
                      std::chrono::minutes(4) + std::chrono::seconds(5));
  auto client = makeAmazonS3Client(store.config({{"sessionToken", " tok "}}));
  test::run([&]() -> Task<void> { co_await client->putObject("k", bytesOfText("abc")); });
  auto r = store.requests().at(0);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.header("x-amz-date"), "20240102T030405Z");
  // The SHA-256 of the body as lowercase hex digits, here of the three bytes "abc".
  EXPECT_EQ(r.header("x-amz-content-sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(r.header("x-amz-security-token"), "tok");
  EXPECT_EQ(r.header("content-length"), "3");
  const std::string auth = r.header("authorization").value_or("");
  // The signed header names are in alphabetical order, as the AWS signature scheme requires, and
  // include the session token. The text stops at "Signature=", so the signature value itself is
  // not compared here.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/s3/aws4_request, "
                               "SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date;"
                               "x-amz-security-token, Signature="))
      << auth;
}

class S3UploadTest : public test::AppTest {
 protected:
  // The content repeats the alphabet, so a size of 10 gives "abcdefghij" and the parts of a larger
  // file can be told apart by their letters. The name depends on the size, so the same size gives
  // the same file again.
  std::string file(std::size_t size) {
    auto p = appSupport() / ("file-" + std::to_string(size));
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // The first number is the largest file sent in one PUT, the second the part size. They are tiny
  // so that parts can be checked letter by letter.
  static constexpr ObjectUploadLimits kLimits{10, 4};
  // The upload id is escaped XML: it decodes to "up&1" and has to appear as up%261 in the requests
  // that follow.
  static constexpr const char* kInitiated =
      "<InitiateMultipartUploadResult><Bucket>bk</Bucket><Key>k</Key><UploadId>up&amp;1</UploadId>"
      "</InitiateMultipartUploadResult>";
};

TEST_F(S3UploadTest, UpToTheLimitOnePutAboveItFixedParts) {
  ScriptedStore store;
  auto client = makeAmazonS3Client(store.config(), {}, kLimits);
  // Exactly at the limit, which still counts as one PUT.
  test::run([&]() -> Task<void> { co_await client->putFile(file(10), "k"); });
  EXPECT_EQ(store.lines(), (std::vector<std::string>{"PUT /bk/k"}));
  EXPECT_EQ(store.requests().at(0).body, "abcdefghij");

  // A second peer, so the multipart requests are counted from zero.
  ScriptedStore parts;
  parts.answerXml(kInitiated);
  parts.answerEtag("\"e1\"");
  parts.answerEtag("\"e2\"");
  parts.answerEtag("\"e3\"");
  auto multipart = makeAmazonS3Client(parts.config(), {}, kLimits);
  // One byte over the limit: 11 bytes in parts of 4 are 4, 4 and 3.
  test::run([&]() -> Task<void> { co_await multipart->putFile(file(11), "k"); });
  EXPECT_EQ(parts.lines(), (std::vector<std::string>{
                               "POST /bk/k?uploads",
                               "PUT /bk/k?partNumber=1&uploadId=up%261",
                               "PUT /bk/k?partNumber=2&uploadId=up%261",
                               "PUT /bk/k?partNumber=3&uploadId=up%261",
                               "POST /bk/k?uploadId=up%261",
                           }));
  auto sent = parts.requests();
  EXPECT_EQ(sent[1].body, "abcd");
  EXPECT_EQ(sent[2].body, "efgh");
  EXPECT_EQ(sent[3].body, "ijk");
  EXPECT_EQ(sent[4].header("content-type"), "application/xml");
  // Parts are listed in ascending number, each with the etag its own answer carried. The etags
  // include their quotes, which are escaped again for the XML.
  EXPECT_EQ(sent[4].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>&quot;e3&quot;</ETag></Part></CompleteMultipartUpload>");
}

TEST_F(S3UploadTest, AFailedUploadIsAbortedAndRaisesItsCause) {
  // The decoded upload id is encoded again here. Aborting lets the store discard the parts it
  // already holds, so a failed upload does not leave them behind.
  const std::string abort = "DELETE /bk/k?uploadId=up%261";
  struct Case {
    const char* name;
    // Queues the answers in the order the client will ask for them; `requests` then has to match
    // what was really sent.
    std::function<void(ScriptedStore&)> script;
    std::vector<std::string> requests;
    std::string failure;  // a part of the raised error's text
  };
  const Case cases[] = {
      {"a part without an etag",
       [](ScriptedStore& s) {
         s.answerXml(kInitiated);
         // The first part succeeds and the second is answered without an etag. Completion could
         // not name that part, so the upload stops there and the third part is not sent.
         s.answerEtag("\"e1\"");
         s.answer(LoopbackResponse::text(""));
       },
       {"POST /bk/k?uploads", "PUT /bk/k?partNumber=1&uploadId=up%261", "PUT /bk/k?partNumber=2&uploadId=up%261",
        abort},
       "S3 multipart part etag is missing"},
      // A refusal that no repeat mends (a 500 or 503 is tried again first).
      {"a refused part",
       [](ScriptedStore& s) {
         s.answerXml(kInitiated);
         // The refusal meets the first part. No other part appears in the expected requests, so
         // parts go up one after the other and stop at the first failure.
         s.answer(LoopbackResponse::text("<Error/>", 403));
       },
       {"POST /bk/k?uploads", "PUT /bk/k?partNumber=1&uploadId=up%261", abort},
       "403"},
      {"a refused completion",
       [](ScriptedStore& s) {
         s.answerXml(kInitiated);
         // One etag for each of the three parts, so the upload gets as far as the completion,
         // which is then refused. The parts are stored by then, and the abort is still needed.
         for (int i = 0; i < 3; ++i) s.answerEtag("\"e\"");
         s.answer(LoopbackResponse::text("<Error/>", 400));
       },
       {"POST /bk/k?uploads", "PUT /bk/k?partNumber=1&uploadId=up%261", "PUT /bk/k?partNumber=2&uploadId=up%261",
        "PUT /bk/k?partNumber=3&uploadId=up%261", "POST /bk/k?uploadId=up%261", abort},
       "400"},
      {"a failed abort raises its own failure",
       [](ScriptedStore& s) {
         s.answerXml(kInitiated);
         // Two different statuses tell the errors apart: 403 for the part, 400 for the abort. The
         // 400 is expected, so the abort's own error replaces the one that led to it.
         s.answer(LoopbackResponse::text("<Error/>", 403));
         s.answer(LoopbackResponse::text("<Error/>", 400));
       },
       {"POST /bk/k?uploads", "PUT /bk/k?partNumber=1&uploadId=up%261", abort},
       "400"},
      {"no upload id: nothing to abort",
       [](ScriptedStore& s) { s.answerXml("<InitiateMultipartUploadResult/>"); },
       {"POST /bk/k?uploads"},
       "S3 multipart upload id is missing"},
  };
  // Written once and shared by the cases; 11 bytes is above the limit, so all of them take the
  // multipart path.
  const std::string local = file(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case, so answers left over from one case cannot be served to the next.
    ScriptedStore store;
    c.script(store);
    auto client = makeAmazonS3Client(store.config(), {}, kLimits);
    std::string raised = "no failure";
    try {
      test::run([&]() -> Task<void> { co_await client->putFile(local, "k"); });
    } catch (const HttpError& e) {
      // `HttpError` has its own handler, placed first, so that its status code is compared; the
      // general handler takes the text of the other errors.
      raised = std::to_string(e.statusCode());
    } catch (const std::exception& e) {
      raised = e.what();
    }
    EXPECT_NE(raised.find(c.failure), std::string::npos) << raised;
    // The exact list also shows that the 403 and 400 answers are not tried again and that an
    // upload without an id sends no abort.
    EXPECT_EQ(store.lines(), c.requests);
  }
}

}  // namespace
}  // namespace vellari
