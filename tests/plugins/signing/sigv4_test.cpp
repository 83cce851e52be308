/*
 * Checks V4 request signing against recorded vectors and small hand-written requests. The vector
 * tests hand a profile and a fixture file to one helper, which builds the canonical request and
 * the authorization of each vector from the same inputs and compares both texts. The remaining
 * tests pin single rules on literals: which headers are signed, what a repeated header does, how
 * the query is ordered and encoded, which signing times are refused, and the payload hash and date
 * texts.
 */
#include "plugins/signing/sigv4.h"

#include "plugins/signing/sign_time.h"
#include "signing_vectors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vellari::signing {
namespace {

using test::headersOf;
using test::loadSigningVectors;
using test::pairsOf;

void checkVectors(const V4Profile& profile, const std::string& file) {
  for (const auto& v : loadSigningVectors(file)) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    auto headers = headersOf(v.at("headers"));
    auto query = pairsOf(v.at("query"));
    auto method = v.at("method").get<std::string>();
    auto path = v.at("path").get<std::string>();
    auto hash = v.at("payloadHash").get<std::string>();
    // Compared on its own before the authorization: if only the second check fails, the canonical
    // text is right and the difference lies in the later steps, such as the credentials or the
    // time.
    EXPECT_EQ(buildV4CanonicalRequest(profile, headers, method, hash, query, path),
              v.at("canonicalRequest").get<std::string>());
    V4Credentials creds{v.at("accessKeyId").get<std::string>(), v.at("secret").get<std::string>(),
                        v.at("region").get<std::string>()};
    EXPECT_EQ(buildV4Authorization(profile, creds, v.at("amzDate").get<std::string>(), headers,
                                   method, hash, query, path),
              v.at("authorization").get<std::string>());
  }
}

TEST(SigV4Test, S3SignaturesMatchTheOfficialSigner) { checkVectors(kS3V4Profile, "sigv4_s3.json"); }

TEST(SigV4Test, HxsSignaturesMatchTheOfficialCanonicalRequestUnderHxsNames) {
  checkVectors(kHxsV4Profile, "sigv4_hxs.json");
}

TEST(SigV4Test, WhichHeadersEachProfileSigns) {
  HttpHeaders headers{{"Host", "h"},
                      {"content-length", "3"},
                      {"content-md5", "m"},
                      {"Content-Type", "text/plain"},
                      {"x-amz-date", "d"},
                      {"x-amz-security-token", "t"},
                      {"x-hxs-date", "d"},
                      {"x-hxs-security-token", "t"}};
  // Names come out in lower case, sorted and joined by ";", whatever their case and order in the
  // request.
  EXPECT_EQ(buildV4SignedHeaders(kS3V4Profile, headers),
            "content-length;content-md5;content-type;host;x-amz-date;x-amz-security-token;"
            "x-hxs-date;x-hxs-security-token");
  // This profile leaves out content-length, content-md5 and both x-amz- headers, which the S3
  // profile signs.
  EXPECT_EQ(buildV4SignedHeaders(kHxsV4Profile, headers),
            "content-type;host;x-hxs-date;x-hxs-security-token");
}

TEST(SigV4Test, ALaterHeaderOfTheSameNameReplacesTheEarlierOne) {
  HttpHeaders headers{{"X-Amz-Meta-A", "first"}, {"host", "h"}, {"x-amz-meta-a", "  second  value "}};
  auto canonical = buildV4CanonicalRequest(kS3V4Profile, headers, "put", "hash", {}, "/k");
  // Names match without regard to case, so "first" is gone. The value is trimmed and its inner
  // blanks shrink to one, "put" becomes "PUT", and the empty line after "/k" is the empty query.
  EXPECT_EQ(canonical, "PUT\n/k\n\nhost:h\nx-amz-meta-a:second value\n\nhost;x-amz-meta-a\nhash");
}

TEST(SigV4Test, TheQueryIsSignedSortedAndStrictlyEncoded) {
  QueryPairs query{{"uploadId", "x y"}, {"partNumber", "3"}, {"uploads", ""}};
  auto canonical = buildV4CanonicalRequest(kS3V4Profile, {{"host", "h"}}, "PUT", "p", query, "/k");
  // "uploadId" sorts before "uploads" because "I" precedes "s". The blank becomes %20, not "+",
  // and a parameter without a value keeps its "=".
  EXPECT_EQ(canonical, "PUT\n/k\npartNumber=3&uploadId=x%20y&uploads=\nhost:h\n\nhost\np");
}

TEST(SigV4Test, ASigningTimeOfAnotherFormIsRefusedWithoutTheSecret) {
  V4Credentials creds{"AKID", "top-secret-value", "us-east-1"};
  // The last text has the 16 characters of a valid time such as 20240102T030405Z but neither "T"
  // nor "Z", so a check of the length alone would let it through.
  for (const char* bad : {"", "2024-01-02T03:04:05Z", "20240102T030405", "2024010203040500"}) {
    SCOPED_TRACE(bad);
    try {
      buildV4Authorization(kS3V4Profile, creds, bad, {{"host", "h"}}, "GET", "p", {}, "/");
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("top-secret-value"), std::string::npos);
    }
  }
}

TEST(SigV4Test, PayloadHashOfNoBytes) {
  // A request without a body still gets a full hash of 64 lower-case hex digits, not an empty
  // text.
  EXPECT_EQ(payloadHashHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(payloadHashHex("hello"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(SignTimeTest, TimeTextsOfSignedRequests) {
  using namespace std::chrono;
  struct Case {
    sys_seconds at;
    const char* amz;
    const char* http;
  } cases[] = {
      {sys_days{2024y / 1 / 2} + 3h + 4min + 5s, "20240102T030405Z", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {sys_days{1970y / 1 / 1}, "19700101T000000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2028y / 2 / 29} + 23h + 59min + 59s, "20280229T235959Z",
       "Tue, 29 Feb 2028 23:59:59 GMT"},
  };
  // The leap-day case is the last second of its day: rounding its 999 ms up would change the date
  // to 1 March, not just the seconds.
  for (const auto& c : cases) {
    EXPECT_EQ(formatAmzDateTime(c.at), c.amz);
    EXPECT_EQ(formatHttpDate(c.at), c.http);
    // Fractions of a second are dropped, not rounded.
    EXPECT_EQ(formatAmzDateTime(c.at + 999ms), c.amz);
  }
}

}  // namespace
}  // namespace vellari::signing
