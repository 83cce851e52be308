// The S3 client's requests against the signature-checking proxy in front of
// s3rver: a request is accepted only as the client signed it.
#include "plugins/common/provider_http.h"
#include "plugins/s3/s3_channels.h"
#include "support/test_env.h"
#include "support/test_peers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace vellari {
namespace {

class S3PeerTest : public test::AppTest {
 protected:
  Json config(const test::PeerEnv& env) {
    return {{"endpoint", env["VELLARI_S3_ENDPOINT"]},           {"bucket", env["VELLARI_S3_BUCKET"]},
            {"region", env["VELLARI_S3_REGION"]},               {"accessKeyId", env["VELLARI_S3_ACCESS_KEY_ID"]},
            {"accessKeySecret", env["VELLARI_S3_SECRET_ACCESS_KEY"]}, {"usePathStyle", true}};
  }
  std::shared_ptr<ObjectStoreChannel> channel(Json config) {
    return std::make_shared<ObjectStoreChannel>(std::move(config), "s3", "u1",
                                                std::make_shared<const ObjectStoreProvider>(amazonS3Provider()));
  }
  static std::optional<AppException> failureOfWrite(ObjectStoreChannel& ch, const std::string& key) {
    try {
      const Bytes bytes(1, 'x');
      test::run([&]() -> Task<void> { co_await ch.updateFile(key, bytes); });
    } catch (const AppException& e) {
      return e;
    }
    return std::nullopt;
  }
};

TEST_F(S3PeerTest, ASignatureThatDoesNotMatchTheRequestIsRefused) {
  VELLARI_REQUIRE_PEER(env, "s3");
  const std::string key = "vellari/DATA/u1/signed/a b+c.json";
  // As signed, the write goes through.
  auto good = channel(config(env));
  ASSERT_EQ(failureOfWrite(*good, key), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> tamper;
  };
  const Case cases[] = {
      {"another time stamp", [](HttpRequest& r) { r.headers.set("x-amz-date", "20200101T000000Z"); }},
      {"another path", [](HttpRequest& r) { r.url.insert(r.url.rfind('/') + 1, "x"); }},
      {"a query added", [](HttpRequest& r) { r.url += "?acl"; }},
      {"an unsigned header of the store's own", [](HttpRequest& r) { r.headers.add("x-amz-meta-a", "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tamper = c.tamper;
    auto previous = setProviderHttpInterceptor(makeInterceptor([tamper](HttpRequest r, HttpChain chain) {
      tamper(r);
      return chain.proceed(std::move(r));
    }));
    auto e = failureOfWrite(*good, key);
    setProviderHttpInterceptor(previous);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), "sync_remote_service_err");
    EXPECT_EQ((*e->data())["statusCode"], 403);
  }

  // A wrong secret: refused, and no text of the failure shows a key.
  Json wrong = config(env);
  wrong["accessKeySecret"] = "wrong-secret-Zq7";
  auto e = failureOfWrite(*channel(wrong), key);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e->data())["statusCode"], 403);
  const std::string texts = e->toString() + (e->data() ? e->data()->dump() : "");
  EXPECT_EQ(texts.find("wrong-secret-Zq7"), std::string::npos);
  EXPECT_EQ(texts.find(env["VELLARI_S3_SECRET_ACCESS_KEY"]), std::string::npos);
  EXPECT_EQ(texts.find("Signature="), std::string::npos);
}

// The ETag of a single-part upload is the MD5 of what the store keeps: the
// channel hands it on, so that an upload can be checked without reading it.
TEST_F(S3PeerTest, AnUploadReportsTheDigestOfWhatTheStoreKeeps) {
  VELLARI_REQUIRE_PEER(env, "s3");
  const std::string bytes(70000, 'e');
  const std::filesystem::path file = appSupport() / "upload.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  auto ch = channel(config(env));
  StoredFileReport report = test::run([&]() -> Task<StoredFileReport> {
    co_return co_await ch->uploadFileFromFile("vellari/DATA/u1/digest/upload.bin", file.string());
  });
  EXPECT_EQ(report.md5Hex, hexEncode(digest::md5(ByteView(bytes))));
}

}  // namespace
}  // namespace vellari
