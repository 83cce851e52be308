/*
 * Checks the COS signer at three depths: whole authorization values against stored vectors,
 * selected fields of one such value, and the intermediate texts (HTTP string, key time, name
 * lists) that feed the signature. Start times are passed in, never read from the clock, so each
 * expected value is constant.
 */
#include "plugins/signing/cos_signer.h"

#include "signing_vectors.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vellari::signing {
namespace {

using namespace std::chrono;
using test::headersOf;
using test::loadSigningVectors;
using test::pairsOf;

TEST(CosSignerTest, SignaturesMatchTheOfficialSdk) {
  for (const auto& v : loadSigningVectors("cos.json")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    CosCredentials creds{v.at("secretId").get<std::string>(), v.at("secretKey").get<std::string>()};
    sys_seconds start{seconds{v.at("startSeconds").get<std::int64_t>()}};
    EXPECT_EQ(buildCosAuthorization(creds, headersOf(v.at("headers")),
                                    v.at("method").get<std::string>(), start,
                                    pairsOf(v.at("query")), v.at("path").get<std::string>(),
                                    v.at("expiresInSeconds").get<std::int64_t>()),
              v.at("authorization").get<std::string>());
  }
}

// The server can only recompute the signature from the names listed here, so a header left out of
// the list would go unprotected. Names are lower-cased and sorted: uploadId and partNumber become
// partnumber;uploadid. The time range ends at 1704164645 + 900 = 1704165545.
TEST(CosSignerTest, EveryHeaderAndParameterIsListed) {
  HttpHeaders headers{{"Host", "b-1.cos.example"},
                      {"Date", "Tue, 02 Jan 2024 03:04:05 GMT"},
                      {"Content-Length", "3"},
                      {"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="},
                      {"x-cos-security-token", "tok"}};
  QueryPairs query{{"uploadId", "x y"}, {"partNumber", "2"}};
  auto auth = buildCosAuthorization({"AKID", "secret"}, headers, "PUT",
                                    sys_seconds{seconds{1704164645}}, query, "/big.bin", 900);
  EXPECT_NE(auth.find("&q-header-list=content-length;content-md5;date;host;x-cos-security-token&"),
            std::string::npos)
      << auth;
  EXPECT_NE(auth.find("&q-url-param-list=partnumber;uploadid&"), std::string::npos) << auth;
  EXPECT_NE(auth.find("q-sign-time=1704164645;1704165545&q-key-time=1704164645;1704165545&"),
            std::string::npos)
      << auth;
}

// The header value is trimmed before it is encoded, so "  a b/c  " becomes a%20b%2Fc. The slash is
// encoded in values but the path stays raw, blank and accent included.
TEST(CosSignerTest, HttpStringEncodesNamesAndValuesStrictlyButNotThePath) {
  HttpHeaders headers{{"Host", "h"}, {"X-Cos-Meta-Note", "  a b/c  "}};
  QueryPairs query{{"prefix", "dir/été"}, {"delete", ""}};
  EXPECT_EQ(buildCosHttpString(headers, "POST", query, "/a b/é"),
            "post\n/a b/é\ndelete=&prefix=dir%2F%C3%A9t%C3%A9\nhost=h&x-cos-meta-note=a%20b%2Fc\n");
}

// 100.999 s counts as 100, and the end is taken from that whole second: 100 + 600 = 700.
TEST(CosSignerTest, KeyTimeDropsFractionsOfASecond) {
  EXPECT_EQ(buildCosKeyTime(sys_seconds{seconds{100}} + 999ms, 600), "100;700");
  EXPECT_EQ(buildCosKeyTime(sys_seconds{seconds{100}}, 900), "100;1000");
}

// With nothing to list, both list fields must still be present with empty values.
TEST(CosSignerTest, NoPairsGiveEmptyLists) {
  auto pairs = buildCosCanonicalPairs({});
  EXPECT_EQ(pairs.keyList, "");
  EXPECT_EQ(pairs.joined, "");
  auto auth = buildCosAuthorization({"AKID", "secret"}, {}, "GET", sys_seconds{}, {}, "/", 900);
  EXPECT_NE(auth.find("&q-header-list=&q-url-param-list=&q-signature="), std::string::npos) << auth;
}

}  // namespace
}  // namespace vellari::signing
