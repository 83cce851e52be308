// The Aliyun OSS client: its settings, listing pages and writes against a
// scripted peer and a stand-in of the store that recomputes every signature
// on its own; the channel's failure codes; and the channel through the
// conformance suite.
#include "plugins/common/config_reader.h"
#include "plugins/oss/oss_channel.h"
#include "plugins/signing/oss_signer.h"
#include "support/channels/channel_conformance.h"
#include "support/core/bytes_text.h"
#include "support/stores/fake_oss_store.h"
#include "support/channels/provider_http_faults.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/app_error.h"
#include "support/test_env.h"
#include "net/http_error.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

using test::with;
using test::failureOf;

// A client of the scripted peer: every bucket's host resolves to it.
OssHosts scriptedHosts(const test::FakeScriptedHttpServer& peer) {
  // The last colon of the origin stands before the port; searching from the front would stop at
  // the colon of the scheme.
  const std::string port = peer.origin().substr(peer.origin().rfind(':') + 1);
  // The client puts the bucket in front of this, as in "bk.oss-cn-x.localhost:port". The port is
  // captured by value because the function outlives this scope.
  return OssHosts{"http", [port](const std::string& region) { return "oss-" + region + ".localhost:" + port; }};
}

Json scriptedConfig() {
  return {{"accessKeyId", "LTAI1"}, {"accessKeySecret", "oss-s3cr3t"}, {"region", "cn-x"}, {"bucket", "bk"}};
}

TEST(OssSettings, ExactKeysWithTextValues) {
  const OssSettings s = readOssSettings(scriptedConfig());
  EXPECT_EQ(s.accessKeyId, "LTAI1");
  // An optional field that is absent reads as an empty text instead of failing.
  EXPECT_EQ(s.securityToken, "");
  EXPECT_EQ(s.expiration, "");
  struct Case {
    Json config;
    std::string message;
  };
  // A null value counts as missing, while a value of the wrong type, such as the number 7, gets
  // its own message. The character rule exists because bucket and region are pasted into the host:
  // a "/" or "#" there would end the host part early and change which server is addressed.
  const Case cases[] = {
      // No client of an earlier operation stands in.
      {Json::object(), "Aliyun OSS config is empty"},
      {Json(), "Aliyun OSS config is empty"},
      {with(scriptedConfig(), {{"accessKeySecret", nullptr}}),
       "Aliyun OSS config missing required fields: accessKeySecret"},
      // Exact keys: no aliases.
      {with(scriptedConfig(), {{"accessKeyId", nullptr}, {"secretId", "LTAI1"}}),
       "Aliyun OSS config missing required fields: accessKeyId"},
      {with(scriptedConfig(), {{"bucket", 7}}), "Aliyun OSS config field is not a text: bucket"},
      {with(scriptedConfig(), {{"region", nullptr}}), "Aliyun OSS config missing required fields: region"},
      // Both become labels of the store's own host.
      {with(scriptedConfig(), {{"bucket", "evil.test/x"}}),
       "Aliyun OSS bucket and region may hold only letters, digits and \"-\""},
      {with(scriptedConfig(), {{"region", "x.evil.test#"}}),
       "Aliyun OSS bucket and region may hold only letters, digits and \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    try {
      readOssSettings(c.config);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const ConfigStateError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(OssAddressing, TheBucketIsInTheHostAndKeysAreEncodedBySegment) {
  // Built without hosts, so the public OSS addresses are used; the test only builds addresses and
  // sends nothing.
  AliOSSClient client(scriptedConfig());
  const OssSettings s = readOssSettings(scriptedConfig());
  // Slashes separate the segments and stay, and the rest is encoded by UTF-8 byte: a space gives
  // %20, "é" gives %C3%A9 and "+" gives %2B.
  EXPECT_EQ(client.buildRequestUri(s, "/a b/é+", {}), "https://bk.oss-cn-x.aliyuncs.com/a%20b/%C3%A9%2B");
  // In a query value the slash is encoded too, unlike in the path, and the parameters keep the
  // order they were given in.
  EXPECT_EQ(client.buildRequestUri(s, "", {{"prefix", "p/q"}, {"max-keys", "1000"}, {"list-type", "2"}}),
            "https://bk.oss-cn-x.aliyuncs.com/?prefix=p%2Fq&max-keys=1000&list-type=2");
  EXPECT_EQ(ossContentType("x/manifest.json"), "application/json");
  // The extension is looked for in the last segment: the dot of "x.y" belongs to a directory, so
  // "asset" has none and gets the general type.
  EXPECT_EQ(ossContentType("x.y/asset"), "application/octet-stream");
  EXPECT_EQ(ossContentType("A.PNG"), "image/png");
}

TEST(OssClient, ListingGoesOnWhileTruncatedInAnyCaseWithAToken) {
  test::FakeScriptedHttpServer peer;
  // The token is XML text: "t/1&amp;" has to be decoded to "t/1&" and then encoded for the query
  // as t%2F1%26, as the second request line shows.
  peer.answerXml(
      "<ListBucketResult><IsTruncated>True</IsTruncated><NextContinuationToken>t/1&amp;</NextContinuationToken>"
      "<Contents><Key>p/a&amp;b</Key><Size>5</Size></Contents></ListBucketResult>");
  // Still marked as truncated but without a token, so there is nothing to go on with and the
  // listing ends. The last entry has no key and is skipped, which leaves three objects from both
  // pages.
  peer.answerXml(
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>p/c</Key></Contents><Contents><Key>p/d</Key></Contents><Contents>x</Contents>"
      "</ListBucketResult>");
  AliOSSClient client(scriptedConfig(), scriptedHosts(peer));
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client.listDir("/p"); });
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{
                              "GET /?prefix=p&max-keys=1000&list-type=2",
                              "GET /?prefix=p&max-keys=1000&list-type=2&continuation-token=t%2F1%26"}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].key, "p/a&b");
  // `key` is decoded for use in requests, while `info` keeps the text as it was listed. The exact
  // comparison also shows that the size is not carried over.
  EXPECT_EQ(listed[0].info, (Json{{"key", "p/a&amp;b"}}));
  EXPECT_EQ(listed[2].key, "p/d");
  // The continuation token is a signed sub-resource, the other parameters
  // are not.
  const auto second = peer.requests().at(1);
  // The expected signature is computed from the headers the peer received. The authorization
  // header is left out because it carries the signature and cannot be part of what is signed.
  HttpHeaders headers;
  for (const auto& [name, value] : second.headers)
    if (!headerNameEquals(name, "authorization")) headers.add(name, value);
  EXPECT_EQ(second.header("authorization"),
            signing::buildOssAuthorization("LTAI1", "oss-s3cr3t", headers, "GET", "/bk/",
                                           {{"continuation-token", "t/1&"}}));
}

TEST(OssClient, AListingOfManyPagesReturnsEveryKey) {
  test::FakeOssStore peer("LTAI1", "oss-s3cr3t", "cn-x", "bk");
  // Starting at 10000 gives all keys five digits, so their text order is their numeric order and
  // the first and last can be named exactly.
  for (int i = 0; i < 2500; ++i) peer.seed("d/" + std::to_string(10000 + i), "x");
  peer.seed("e/outside", "x");
  // The lambda refers to the peer, which is declared before the client and therefore destroyed
  // after it.
  AliOSSClient client(scriptedConfig(), OssHosts{"http", [&](const std::string& r) { return peer.regionalHost(r); }});
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client.listDir("d/"); });
  ASSERT_EQ(listed.size(), 2500u);
  EXPECT_EQ(listed.front().key, "d/10000");
  EXPECT_EQ(listed.back().key, "d/12499");
  // Pages of up to 1000 keys: 1000, 1000 and 500 make three requests. The key under "e/" lies
  // outside the prefix and is not returned.
  EXPECT_EQ(peer.requests().size(), 3u);
}

class OssWritesTest : public test::AppTest {};

TEST_F(OssWritesTest, PutsCarryTheStoresHeadersAndAFileIsStreamedInOneRequest) {
  test::FakeOssStore peer("LTAI1", "oss-s3cr3t", "cn-x", "bk");
  peer.setSecurityToken("sts-tok");
  AliOSSClient client(with(scriptedConfig(), {{"securityToken", "sts-tok"}}),
                      OssHosts{"http", [&](const std::string& r) { return peer.regionalHost(r); }});
  const fs::path file = appSupport() / "big.bin";
  std::ofstream(file, std::ios::binary) << std::string(3u << 20, 'q');
  test::run([&]() -> Task<void> {
    // The task is kept and awaited in a later statement, when the temporary bytes passed in are
    // already gone, so the upload must not depend on them.
    auto manifest = client.putObject("/m/manifest.json", bytesOfText("{}"));
    co_await std::move(manifest);
    co_await client.putFile(file.string(), "m/asset");
    // An empty list of keys must send nothing; the count of two requests below is the check.
    std::vector<std::string> none;
    co_await client.delObjects(none);
  });
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 2u);
  // The client turns the leading slash of the key into the one slash of the path, so the object is
  // stored as "m/manifest.json".
  EXPECT_EQ(received[0].target, "/m/manifest.json");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].header("content-length"), "2");
  EXPECT_EQ(received[0].header("x-oss-forbid-overwrite"), "false");
  EXPECT_EQ(received[0].header("x-oss-object-acl"), "default");
  EXPECT_EQ(received[0].header("x-oss-storage-class"), "Standard");
  EXPECT_EQ(received[0].header("x-oss-security-token"), "sts-tok");
  EXPECT_EQ(received[1].header("content-type"), "application/octet-stream");
  // The full 3145728 bytes are announced in a single request, so the file was not split into
  // parts.
  EXPECT_EQ(received[1].header("content-length"), std::to_string(3u << 20));
  EXPECT_EQ(peer.object("m/manifest.json"), "{}");
  EXPECT_EQ(peer.object("m/asset"), std::string(3u << 20, 'q'));
}

TEST(OssClient, AMissingObjectIsNothingAndARefusalFails) {
  test::FakeScriptedHttpServer peer;
  // Answers are used up in order: the first read gets the 404, the second the 403.
  peer.answerXml("<Error><Code>NoSuchKey</Code></Error>", 404);
  peer.answerXml("<Error><Code>AccessDenied</Code></Error>", 403);
  AliOSSClient client(scriptedConfig(), scriptedHosts(peer));
  // Kept as a function that makes a task, not as a task, because the same read is run twice.
  auto get = [&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await client.getObject("k", std::nullopt);
    co_return test::textOf(got);
  };
  EXPECT_EQ(test::run(get), std::nullopt);
  EXPECT_THROW(test::run(get), HttpError);
}

// The channel: its codes, and configurations that never borrow another
// account's client.
class OssChannelTest : public test::AppTest {
 protected:
  // The host function captures `this` and reads `peer_` whenever a host is needed. `peer_` is
  // declared before `provider_`, so it is built first and destroyed last.
  OssChannelTest()
      : peer_("LTAI1", "oss-s3cr3t", "cn-x", "bk"),
        provider_(std::make_shared<const ObjectStoreProvider>(
            aliOssProvider(OssHosts{"http", [this](const std::string& r) { return peer_.regionalHost(r); }}))) {}
  std::shared_ptr<BaseChannel> channel(Json config) {
    return std::make_shared<ObjectStoreChannel>(std::move(config), "alioss", "u1", provider_);
  }
  Json config() const { return scriptedConfig(); }
  // Returns a copy of the error so that callers can check its code and its data. Other exception
  // types are not caught and fail the test.
  template <class Fn>
  AppException appErrorOf(Fn fn) {
    try {
      test::run(std::move(fn));
    } catch (const AppException& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    // Gives the caller something to compare after the failure is recorded; the code it expects
    // will not match.
    return AppException("none");
  }

  test::FakeOssStore peer_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
};

TEST_F(OssChannelTest, FailuresMapToTheStoresCodes) {
  const std::string k = "vellari/DATA/u1/snapshots/manifest.json";
  struct Case {
    const char* name;
    int status;
    std::function<Task<void>(BaseChannel&)> operation;
    std::string code;
  };
  // The same 404 gives different codes by operation. A write creates its object, so a 404 can only
  // mean that the bucket is missing; a delete falls under the general service code. A 401 maps to
  // "unauthorized", not to a code of the store.
  const Case cases[] = {
      {"write to a missing bucket", 404, [&](BaseChannel& c) -> Task<void> {
         Bytes bytes(1, 'x');
         co_await c.updateFile(k, std::move(bytes));
       },
       "sync_alioss_bucket_notfound_err"},
      {"read failing", 500, [&](BaseChannel& c) -> Task<void> { co_await c.getFile(k, ChannelResponseType::bytes); },
       "sync_alioss_service_err"},
      {"delete of a missing bucket", 404, [&](BaseChannel& c) -> Task<void> { co_await c.delFile(k); },
       "sync_alioss_service_err"},
      {"refused", 401, [&](BaseChannel& c) -> Task<void> { co_await c.removeDir("vellari/DATA/u1"); },
       "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProviderHttpFaults faults;
    // Refuses the repeats as well, since a 500 is tried again and one bad answer alone would be
    // overcome.
    faults.answerStatusEveryTry(1, c.status, "<Error><Code>X</Code></Error>");
    auto ch = channel(config());
    EXPECT_EQ(appErrorOf([&]() -> Task<void> { co_await c.operation(*ch); }).code(), c.code);
  }
}

TEST_F(OssChannelTest, AnEmptyConfigurationFailsInsteadOfUsingAnotherAccountsClient) {
  const std::string k = "vellari/DATA/u2/snapshots/manifest.json";
  // The first channel works and writes to the key, so a usable client has existed by the time the
  // empty configurations are tried through the same provider.
  auto first = channel(config());
  test::run([&]() -> Task<void> {
    Bytes bytes(1, 'a');
    co_await first->updateFile(k, std::move(bytes));
  });
  // An empty object and a null value are both empty configurations and must fail alike.
  for (const Json& empty : {Json::object(), Json()}) {
    auto second = channel(empty);
    AppException e = appErrorOf([&]() -> Task<void> {
      Bytes bytes(1, 'b');
      co_await second->updateFile(k, std::move(bytes));
    });
    EXPECT_EQ(e.code(), "sync_alioss_service_err");
    // Checked before the next line dereferences it.
    ASSERT_TRUE(e.data());
    EXPECT_EQ((*e.data())["operation"], "updateFile");
  }
  // The value "a" and the single request show that neither attempt with "b" reached the store.
  EXPECT_EQ(peer_.object(k), "a");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(OssChannelTest, ADirectoryNamedWithALeadingSlashIsRemovedLikeItsKeys) {
  auto ch = channel(config());
  test::run([&]() -> Task<void> {
    Bytes bytes(1, 'x');
    co_await ch->updateFile("/vellari/DATA/u1/pages/p1/assets/a1", std::move(bytes));
    // The store lists its keys without a leading slash, so the directory has to lose its own
    // before the two are compared; otherwise nothing would match and the object would stay.
    co_await ch->removeDir("/vellari/DATA/u1/pages/p1/assets");
  });
  EXPECT_EQ(peer_.objectCount(), 0u);
}

class OssHarness : public test::ChannelHarness {
 public:
  OssHarness()
      : peer_("LTAIoss1", "oss-secret-Kp2", "cn-test", "vault"),
        provider_(std::make_shared<const ObjectStoreProvider>(
            aliOssProvider(OssHosts{"http", [this](const std::string& r) { return peer_.regionalHost(r); }}))) {
    // Small pages make a directory of more than four objects span several listing requests.
    peer_.setPageSize(4);
    peer_.setSecurityToken("oss-token-3Qz");
  }
  std::shared_ptr<BaseChannel> channel() override { return make(peer_.accessKeySecret()); }
  // The key id stays valid and only the secret differs, so the store recognises the account but
  // computes another signature.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-the-secret"); }
  void refuseNext(int status) override { faults_.answerStatusEveryTry(1, status, "<Error><Code>Refused</Code></Error>"); }
  // Signatures are collected at the time of the call and so cover the requests sent until then.
  // Empty ones are dropped because an empty text is contained in any text.
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out = {peer_.accessKeySecret(), "oss-token-3Qz"};
    for (const auto& signature : peer_.signaturesSeen())
      if (!signature.empty()) out.push_back(signature);
    return out;
  }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    Json config = {{"accessKeyId", peer_.accessKeyId()}, {"accessKeySecret", secret},
                   {"securityToken", "oss-token-3Qz"},   {"expiration", "2030-01-01T00:00:00Z"},
                   {"region", peer_.region()},           {"bucket", peer_.bucket()}};
    return std::make_shared<ObjectStoreChannel>(std::move(config), "alioss", "u1", provider_);
  }
  test::FakeOssStore peer_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam ossParam() {
  test::ChannelConformanceParam p;
  p.name = "aliyun_oss";
  p.makeHarness = [](const fs::path&) { return std::make_unique<OssHarness>(); };
  // One streamed request whatever the size: these sizes only vary the files.
  p.chunkSize = 1u << 20;
  // 5242887 bytes, seven more than five chunks of 1 MiB, so the length is no multiple of the chunk
  // size.
  p.largeFileBytes = (5u << 20) + 7;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(AliOss, ossParam());

}  // namespace
}  // namespace vellari
