// Every object-store client reads its configuration when it is built: a
// configuration that lacks a required key fails there, with the key's text,
// and the channel's operation that built the client fails with it before any
// request is sent.
#include "plugins/azure_blob/azure_blob_channel.h"
#include "plugins/cos/cos_channel.h"
#include "plugins/hxs/hxs_channel.h"
#include "plugins/oss/oss_channel.h"
#include "plugins/s3/s3_channels.h"
#include "support/app_error.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellari {
namespace {

using test::with;

// A required key, and the text of its absence.
struct RequiredKey {
  // Serves twice in the loop below: as the entry to blank in the complete configuration and as the
  // trace label. It is the spelling used in that configuration, which can differ from the aliases
  // that the message lists.
  std::string key;
  std::string message;
};

struct Provider {
  std::string name;
  // The test passes this row to its own makeClient and later copies it into a shared pointer for
  // the channel, so both ways of building a client use the same provider.
  ObjectStoreProvider row;
  // A configuration with every required key, addressing `peer`.
  Json config;
  std::vector<RequiredKey> required;
};

// The peer's address with a host name, so that a bucket can stand before it.
std::string namedOrigin(const test::FakeScriptedHttpServer& peer) {
  std::string origin = peer.origin();
  return origin.replace(origin.find("127.0.0.1"), 9, "localhost");
}

std::string portOf(const test::FakeScriptedHttpServer& peer) {
  return peer.origin().substr(peer.origin().rfind(':') + 1);
}

// The rows keep no reference to the peer. Origins are copied into the configurations and the host
// lambdas capture the port by value, so they stay valid after this function's locals are gone.
std::vector<Provider> providers(const test::FakeScriptedHttpServer& peer) {
  const std::string origin = namedOrigin(peer);
  const std::string port = portOf(peer);
  const std::string s3 = "S3 config missing required fields: ";
  const std::string hxs = "Harbinex HXS config missing required fields: ";
  const std::string cos = "Tencent COS config missing required fields: ";
  const std::string oss = "Aliyun OSS config missing required fields: ";
  const std::string azure = "Azure Blob config missing required fields: ";
  // Each expected text is the provider's prefix plus the accepted spellings of one key, joined by
  // slashes. A key that is configured but not listed as required, such as the S3 endpoint, is left
  // untested here; the Cloudflare R2 row neither sets nor requires a region.
  return {
      {"Amazon S3",
       amazonS3Provider(),
       {{"endpoint", origin}, {"bucket", "bk"}, {"region", "r1"}, {"accessKeyId", "AK"}, {"accessKeySecret", "SK"}},
       {{"bucket", s3 + "bucket"},
        {"accessKeyId", s3 + "accessKeyId/secretId/keyId/accessKey"},
        {"accessKeySecret", s3 + "accessKeySecret/secretKey/keySecret"},
        {"region", s3 + "region/signRegion/signatureRegion"}}},
      {"Cloudflare R2",
       cloudflareR2Provider(),
       {{"endpoint", origin}, {"bucket", "bk"}, {"accessKeyId", "AK"}, {"accessKeySecret", "SK"}},
       {{"bucket", s3 + "bucket"},
        {"accessKeyId", s3 + "accessKeyId/secretId/keyId/accessKey"},
        {"accessKeySecret", s3 + "accessKeySecret/secretKey/keySecret"}}},
      {"Harbinex HXS",
       harbinexHxsProvider(),
       {{"endpoint", origin}, {"bucket", "bk"}, {"region", "r1"}, {"ak", "AK"}, {"sk", "SK"}},
       {{"bucket", hxs + "bucket"},
        {"region", hxs + "region"},
        {"ak", hxs + "accessKeyId/secretId/ak"},
        {"sk", hxs + "accessKeySecret/secretKey/sk"}}},
      {"Tencent COS",
       tencentCosProvider([port](const std::string& bucket, const std::string& region) {
         return "http://" + bucket + "." + region + ".localhost:" + port;
       }),
       {{"bucket", "bk-125"}, {"region", "r1"}, {"secretId", "AK"}, {"secretKey", "SK"}},
       {{"bucket", cos + "bucket"},
        {"region", cos + "region"},
        {"secretId", cos + "secretId/accessKeyId/tmpSecretId"},
        {"secretKey", cos + "secretKey/accessKeySecret/tmpSecretKey"}}},
      {"Aliyun OSS",
       aliOssProvider(OssHosts{"http", [port](const std::string& region) { return region + ".localhost:" + port; }}),
       {{"accessKeyId", "AK"}, {"accessKeySecret", "SK"}, {"region", "r1"}, {"bucket", "bk"}},
       {{"accessKeyId", oss + "accessKeyId"},
        {"accessKeySecret", oss + "accessKeySecret"},
        {"region", oss + "region"},
        {"bucket", oss + "bucket"}}},
      {"Azure Blob",
       azureBlobProvider(),
       {{"endpoint", peer.origin()}, {"accountName", "acc"}, {"accountKey", "a2V5"}, {"container", "ctr"}},
       {{"container", azure + "container/bucket"},
        {"accountName", azure + "accountName/account/storageAccount"},
        {"accountKey", azure + "accountKey/accessKeySecret/secretKey/key"}}},
  };
}

TEST(ObjectStoreClientOptions, AMissingRequiredKeyFailsWhenTheClientIsBuiltBeforeAnyRequest) {
  // One peer serves all providers, which lets the single check after the loops cover every client
  // and channel built in them.
  test::FakeScriptedHttpServer peer;
  for (const Provider& p : providers(peer)) {
    SCOPED_TRACE(p.name);
    // The complete configuration builds a client.
    EXPECT_NO_THROW(p.row.makeClient(p.config, p.row));
    for (const RequiredKey& required : p.required) {
      SCOPED_TRACE(required.key);
      // Only this key changes while the other required ones stay set, so the message has to name
      // this key's spellings and no others.
      const Json config = with(p.config, {{required.key, nullptr}});
      try {
        p.row.makeClient(config, p.row);
        // Reached only when makeClient returns. Without it, a client that accepts the incomplete
        // configuration would pass the test unnoticed.
        ADD_FAILURE() << "the client was built";
      } catch (const ConfigStateError& e) {
        // The client's own message is compared whole; the channel's failure further down is only
        // searched for the same text, since it may carry more around it.
        EXPECT_EQ(e.message(), required.message);
      }
      // Building the channel never fails; its operation does, as its own
      // failure.
      ObjectStoreChannel channel(config, "o", "u1", std::make_shared<const ObjectStoreProvider>(p.row));
      AppException e = test::appErrorOf([&]() -> Task<void> {
        co_await channel.getFile("vellari/DATA/u1/x.json", ChannelResponseType::bytes);
      });
      EXPECT_NE(e.toString().find(required.message), std::string::npos) << e.toString();
      // Fatal, because the next lines dereference the optional data.
      ASSERT_TRUE(e.data());
      EXPECT_EQ((*e.data())["operation"], "getFile");
      EXPECT_EQ((*e.data())["path"], "vellari/DATA/u1/x.json");
    }
  }
  // Checked last, so it also shows that building the clients from complete configurations sent
  // nothing.
  EXPECT_TRUE(peer.requests().empty()) << peer.lines().size() << " requests";
}

}  // namespace
}  // namespace vellari
