// The HXS client: its addressing and signed headers against a scripted
// loopback peer, and the channel through the conformance suite against a
// stand-in of the store that recomputes every signature.
#include "plugins/hxs/hxs_channel.h"
#include "plugins/signing/sigv4.h"
#include "support/channels/channel_conformance.h"
#include "support/stores/fake_hxs_store.h"
#include "support/channels/provider_http_faults.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/test_env.h"
#include "utils/exception.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// Uses the short keys ak and sk; the harness below uses accessKeyId and accessKeySecret, and both
// forms are accepted. With no endpoint here, the host comes from the region.
Json hxsConfig() {
  return {{"bucket", "bk"}, {"region", "r1"}, {"ak", "AK"}, {"sk", "s3cr3t"}};
}

using test::with;

// Passed to the client as the function that turns a region into a host when the config has no
// endpoint: r1 gives hxs-r1.test, and the bucket is put in front.
std::string hxsRegional(const std::string& region) { return "hxs-" + region + ".test"; }

TEST(HxsAddressing, TheBucketIsInTheHostAndTheBasePathIsSentButNotSigned) {
  struct Case {
    const char* name;
    Json config;
    std::string key;
    // The URI is what goes over the wire, the objectPath what the signature covers. They part ways
    // when the endpoint has a base path: /base/k is sent and /k is signed.
    std::string uri;
    std::string objectPath;
  };
  // An endpoint without a scheme gets https, and one that already begins with the bucket does not
  // get it twice. The key may come with or without a leading slash, and an empty key gives "/".
  // The string "true" counts as true for customDomain.
  const Case cases[] = {
      {"hxsRegional host", hxsConfig(), "a b/c", "https://bk.hxs-r1.test/a%20b/c", "/a%20b/c"},
      {"base path and port", with(hxsConfig(), {{"endpoint", "http://store.test:8080/base/"}}), "/k",
       "http://bk.store.test:8080/base/k", "/k"},
      {"host already names the bucket", with(hxsConfig(), {{"endpoint", "bk.store.test"}}), "",
       "https://bk.store.test/", "/"},
      {"custom domain", with(hxsConfig(), {{"endpoint", "cdn.test"}, {"customDomain", "true"}}), "k",
       "https://cdn.test/k", "/k"},
      // There is no path style.
      {"path style is not a setting", with(hxsConfig(), {{"endpoint", "store.test"}, {"usePathStyle", true}}), "k",
       "https://bk.store.test/k", "/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeHarbinexHxsClient(c.config, hxsRegional);
    EXPECT_EQ(client->buildRequestUri(c.key, {}), c.uri);
    EXPECT_EQ(client->signedPath(c.key), c.objectPath);
  }
}

TEST(HxsAddressing, TheRegionIsRequiredAndHasNoOtherAlias) {
  try {
    // The endpoint is set so that the host does not depend on the region, which shows that signing
    // needs it all the same. The error comes from making the client, before a request is sent.
    makeHarbinexHxsClient(with(hxsConfig(), {{"region", nullptr}, {"signRegion", "r1"}, {"endpoint", "s.test"}}));
    ADD_FAILURE() << "no failure";
  } catch (const ConfigStateError& e) {
    EXPECT_EQ(e.message(), "Harbinex HXS config missing required fields: region");
  }
}

TEST(HxsClient, WritesCarryAnUnsignedContentMd5AndASignedToken) {
  test::FakeScriptedHttpServer peer;
  auto endpoint = peer.origin();
  endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
  auto client = makeHarbinexHxsClient(with(hxsConfig(), {{"endpoint", endpoint + "/base"}, {"stsToken", "tok"}}));
  test::run([&]() -> Task<void> { co_await client->putObject("k", bytesOfText("abc")); });
  auto r = peer.requests().at(0);
  EXPECT_EQ(r.target, "/base/k");
  // The Base64 form of the 16 raw MD5 bytes of "abc", not of their hex text.
  EXPECT_EQ(r.header("content-md5"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(r.header("x-hxs-security-token"), "tok");
  const std::string auth = r.header("authorization").value_or("");
  // The list of signed headers includes the token but not content-md5, so the checksum is sent
  // outside the signature.
  EXPECT_NE(auth.find("/r1/hxs/request, SignedHeaders=host;x-hxs-content-sha256;x-hxs-date;x-hxs-security-token, "),
            std::string::npos)
      << auth;
  // Signed over the object path alone.
  HttpHeaders headers;
  // The authorization header holds the result of signing and was no part of the input, so it is
  // left out before the signature is computed again.
  for (const auto& [name, value] : r.headers)
    if (name != "authorization" && name != "Authorization") headers.add(name, value);
  // The date and the content hash come from the request itself, so the result does not depend on
  // the clock. The path is /k although /base/k was sent.
  EXPECT_EQ(auth, signing::buildV4Authorization(signing::kHxsV4Profile, {"AK", "s3cr3t", "r1"},
                                                r.header("x-hxs-date").value_or(""), headers, "PUT",
                                                r.header("x-hxs-content-sha256").value_or(""), {}, "/k"));
}

TEST(HxsClient, ListingContinuesOnlyWithAContinuationToken) {
  test::FakeScriptedHttpServer peer;
  // The first page gives its values in loose forms: the flag as the string "True", a single object
  // in place of an array, and the size as text.
  peer.answer(test::LoopbackResponse::json(
      R"({"IsTruncated":"True","NextContinuationToken":"t/1","Contents":{"Key":"a&amp;b","Size":"5","Type":"Normal"}})"));
  // This page says that more follows but has only NextMarker, so the listing ends here. The bare 7
  // is skipped and the size "x" reads as 0.
  peer.answer(test::LoopbackResponse::json(
      R"({"IsTruncated":true,"NextMarker":"m","Contents":[{"Key":"c","Size":"x"},7]})"));
  auto endpoint = peer.origin();
  endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
  auto client = makeHarbinexHxsClient(with(hxsConfig(), {{"endpoint", endpoint}}));
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client->listDir("/p"); });
  // Two requests and no third. The leading slash of "/p" is dropped from the prefix, and the slash
  // in the token is sent as %2F.
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{"GET /?list-type=2&prefix=p&max-keys=1000",
                                                    "GET /?list-type=2&prefix=p&max-keys=1000&continuation-token=t%2F1"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].info["key"], "a&amp;b");
  EXPECT_EQ(listed[0].info["size"], 5);
  EXPECT_EQ(listed[0].info["type"], "Normal");
  // A JSON key is the key itself: nothing is decoded.
  EXPECT_EQ(listed[0].key, "a&amp;b");
  EXPECT_EQ(listed[1].info["size"], 0);
}

TEST(HxsClient, UploadIdsAreFoundInAnyCaseAndAMissingOneFails) {
  // The element is matched without regard to case, but only in XML: the JSON body below yields an
  // empty id even though it has the right name.
  EXPECT_EQ(readHxsUploadId("<X><uploadID>id-1</uploadID></X>"), "id-1");
  EXPECT_EQ(readHxsUploadId(R"({"UploadId":"id-2"})"), "");
}

class HxsHarness : public test::ChannelHarness {
 public:
  // The provider needs only the region function and the limits; the address of the fake store
  // reaches the client through each channel's config. Pages of four entries make a listing of more
  // than four need a continuation.
  explicit HxsHarness(ObjectUploadLimits limits)
      : peer_("AKHXS1", "hxs-secret-Wm3", "r1", "bk"),
        provider_(std::make_shared<const ObjectStoreProvider>(harbinexHxsProvider(hxsRegional, limits))) {
    peer_.setPageSize(4);
  }
  std::shared_ptr<BaseChannel> channel() override { return make(peer_.secret()); }
  // Only the secret differs from the working channel, so it is the signature that the store finds
  // wrong.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-the-secret"); }
  void refuseNext(int status) override { faults_.answerStatusEveryTry(1, status, R"({"Code":"Refused"})"); }
  std::vector<std::string> secrets() const override { return {peer_.secret()}; }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    Json config = {{"endpoint", peer_.endpoint()}, {"bucket", peer_.bucket()}, {"region", peer_.region()},
                   {"accessKeyId", peer_.accessKeyId()}, {"accessKeySecret", secret}};
    return std::make_shared<ObjectStoreChannel>(std::move(config), "hxs", "u1", provider_);
  }
  test::FakeHxsStore peer_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam hxsParam() {
  const ObjectUploadLimits limits{3u << 20, 1u << 20};
  test::ChannelConformanceParam p;
  p.name = "harbinex_hxs";
  // The limits are copied into the factory, which outlives this function.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<HxsHarness>(limits); };
  p.chunkSize = limits.partSize;
  // Three full parts and seven bytes over, so the last part of a multipart upload is a short one.
  p.largeFileBytes = 3 * limits.partSize + 7;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(Hxs, hxsParam());

}  // namespace
}  // namespace vellari
