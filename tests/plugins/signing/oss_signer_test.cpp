/*
 * Checks the OSS signer from the inside out: the resource text, the choice of date, the complete
 * text to sign and the authorization value made from it. The builders take the same headers,
 * method, resource and subresources, so a vector can be followed through both stages.
 */
#include "plugins/signing/oss_signer.h"

#include "signing_vectors.h"

#include <gtest/gtest.h>

namespace vellari::signing {
namespace {

using test::headersOf;
using test::loadSigningVectors;
using test::pairsOf;

TEST(OssSignerTest, SignaturesMatchTheOfficialSdk) {
  for (const auto& v : loadSigningVectors("oss.json")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    auto headers = headersOf(v.at("headers"));
    auto method = v.at("method").get<std::string>();
    auto resource = v.at("resource").get<std::string>();
    auto subresources = pairsOf(v.at("subresources"));
    // Compared ahead of the authorization, so that a failing vector shows whether the text or only
    // the signing step differs.
    EXPECT_EQ(buildOssStringToSign(headers, method, resource, subresources),
              v.at("stringToSign").get<std::string>());
    EXPECT_EQ(buildOssAuthorization(v.at("accessKeyId").get<std::string>(),
                                    v.at("accessKeySecret").get<std::string>(), headers, method,
                                    resource, subresources),
              v.at("authorization").get<std::string>());
  }
}

// Subresources are sorted by name but not encoded, so "u 1" keeps its blank, and an empty value
// leaves the bare name: ?delete, without an equals sign.
TEST(OssSignerTest, CanonicalizedResource) {
  struct Case {
    const char* resource;
    OssSubresources subresources;
    const char* expected;
  } cases[] = {
      {"/bk/", {}, "/bk/"},
      {"/bk/a b", {{"uploadId", "u 1"}, {"partNumber", "2"}}, "/bk/a b?partNumber=2&uploadId=u 1"},
      {"/bk/", {{"delete", ""}}, "/bk/?delete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildOssCanonicalizedResource(c.resource, c.subresources), c.expected);
  }
}

// The two empty lines after GET belong to the absent Content-MD5 and Content-Type. When x-oss-date
// is present, D2 is signed twice, on the date line and as a header of its own, and D1 is not
// signed at all.
TEST(OssSignerTest, TheDateLineIsXOssDateElseDate) {
  HttpHeaders withDate{{"Date", "D1"}};
  EXPECT_EQ(buildOssStringToSign(withDate, "get", "/bk/k", {}), "GET\n\n\nD1\n/bk/k");
  HttpHeaders both{{"Date", "D1"}, {"x-oss-date", "D2"}};
  EXPECT_EQ(buildOssStringToSign(both, "get", "/bk/k", {}), "GET\n\n\nD2\nx-oss-date:D2\n/bk/k");
}

}  // namespace
}  // namespace vellari::signing
