/*
 * Pins the Azure Shared Key signer with no server involved. Stored vectors fix the finished
 * authorization value, a table fixes the text that goes into the signature, and malformed account
 * keys have to raise an error. When a vector fails, the table helps to tell a wrongly built text
 * from a wrong signing step.
 */
#include "plugins/signing/azure_shared_key.h"

#include "signing_vectors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellari::signing {
namespace {

using test::headersOf;
using test::loadSigningVectors;
using test::pairsOf;

TEST(AzureSharedKeyTest, SignaturesMatchTheSignerThatAzuriteAccepts) {
  for (const auto& v : loadSigningVectors("azure_shared_key.json")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    EXPECT_EQ(buildAzureAuthorization(v.at("accountName").get<std::string>(),
                                      v.at("accountKey").get<std::string>(),
                                      headersOf(v.at("headers")), v.at("method").get<std::string>(),
                                      pairsOf(v.at("query")), v.at("path").get<std::string>()),
              v.at("authorization").get<std::string>());
  }
}

TEST(AzureSharedKeyTest, StringToSign) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    QueryPairs query;
    const char* expected;
  } cases[] = {
      {"a length of 0 is signed as empty",
       {{"x-ms-date", "D"}, {"x-ms-version", "V"}, {"content-length", "0"}},
       {},
       "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:D\nx-ms-version:V\n/acct/c/k"},
      {"standard headers in their places, x-ms- headers sorted and collapsed",
       {{"X-MS-Version", "V"},
        {"Content-Type", " t "},
        {"x-ms-date", "D"},
        {"Range", "bytes=0-1"},
        {"If-Match", "\"e\""},
        {"content-length", "12"},
        {"x-ms-meta-a", " p \t q "}},
       {},
       "PUT\n\n\n12\n\nt\n\n\n\"e\"\n\n\nbytes=0-1\nx-ms-date:D\nx-ms-meta-a:p q\nx-ms-version:V\n/acct/c/k"},
      {"query names lower-cased and sorted, values unencoded, sorted and joined",
       {{"x-ms-date", "D"}},
       {{"restype", "container"}, {"Comp", "list"}, {"prefix", "a b/c"}, {"comp", "block"}},
       "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:D\n/acct/c/k\ncomp:block,list\nprefix:a b/c\nrestype:container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verb goes in as put and must come out as PUT; /c/k gains the account in front, giving
    // /acct/c/k.
    EXPECT_EQ(buildAzureStringToSign(c.headers, "put", c.query, "/c/k", "acct"), c.expected);
  }
}

TEST(AzureSharedKeyTest, AKeyThatIsNotBase64IsRefusedWithoutShowingIt) {
  // Characters outside the alphabet, a length of three without padding, and padding before the
  // last character.
  for (const char* bad : {"not base64!", "abc", "ab=c"}) {
    SCOPED_TRACE(bad);
    try {
      buildAzureAuthorization("acct", bad, {{"x-ms-date", "D"}}, "GET", {}, "/c");
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // The account key is a secret, and error texts tend to end up in logs.
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellari::signing
