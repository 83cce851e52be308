/*
 * Compares the helpers that build provider requests with fixed tables of inputs and exact outputs,
 * without a network. They cover encoding, path and key clean-up, the two renderings of one query,
 * and the XML of multipart uploads.
 */
#include "plugins/common/request_helpers.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(RequestHelpersTest, StrictEncodingPathsAndKeys) {
  const std::pair<const char*, const char*> encoded[] = {
      {"a b/c~d", "a%20b%2Fc~d"}, {"é", "%C3%A9"}, {"", ""}, {"A-z_0.9", "A-z_0.9"}, {"+&%=", "%2B%26%25%3D"}};
  // A slash is encoded here, while strictEncodePath below keeps slashes and encodes the text
  // between them. Encoding works on UTF-8 bytes, so é gives two escapes.
  for (const auto& [in, out] : encoded) EXPECT_EQ(strictUrlEncode(in), out) << in;
  EXPECT_EQ(strictEncodePath("vellari/DATA/u1/a b+c"), "vellari/DATA/u1/a%20b%2Bc");
  EXPECT_EQ(strictEncodePath("/a//b/"), "/a//b/");

  const std::pair<const char*, const char*> bases[] = {
      {"", ""}, {"/", ""}, {"x", "/x"}, {"dav/", "/dav"}, {"/a/b/", "/a/b"}, {"//", ""}};
  for (const auto& [in, out] : bases) EXPECT_EQ(normalizeBasePath(in), out) << in;
  const std::pair<const char*, const char*> keys[] = {{"", ""}, {"/a/b", "a/b"}, {"//a", "/a"}, {"a/b/", "a/b/"}};
  // One leading slash goes and no more: "//a" keeps its second one, and a trailing slash stays
  // because it belongs to the key.
  for (const auto& [in, out] : keys) EXPECT_EQ(normalizeObjectKey(in), out) << in;
  EXPECT_EQ(canonicalHeaderValue("  a \t b\r\n  c  "), "a b c");
}

TEST(RequestHelpersTest, TheQuerySentAndTheQuerySigned) {
  struct Case {
    QueryParameters query;
    const char* sent;
    const char* signedForm;
  } cases[] = {
      {{}, "", ""},
      {{{"uploads", ""}}, "?uploads", "uploads="},
      {{{"b", 2}, {"a", ""}}, "?b=2&a", "a=&b=2"},
      {{{"list-type", 2}, {"prefix", ""}, {"max-keys", 1000}}, "?list-type=2&prefix&max-keys=1000",
       "list-type=2&max-keys=1000&prefix="},
      {{{"partNumber", 3}, {"uploadId", "x y"}}, "?partNumber=3&uploadId=x%20y", "partNumber=3&uploadId=x%20y"},
      {{{"flag", true}, {"none", nullptr}, {"p", "a/b"}}, "?flag=true&none&p=a%2Fb", "flag=true&none=&p=a%2Fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildActualQueryString(c.query), c.sent);
    // The sent form keeps the given order and drops "=" for an empty or null value; the signed
    // form sorts by name and writes "=" regardless.
    EXPECT_EQ(buildCanonicalQueryString(c.query), c.signedForm);
  }
}

TEST(RequestHelpersTest, XmlBodies) {
  EXPECT_EQ(escapeXml("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  EXPECT_EQ(buildCompleteMultipartBody({{1, "\"e1\""}, {2, "\"e&2\""}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;e&amp;2&quot;</ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(ensureList(nullptr), Json::array());
  EXPECT_EQ(ensureList(Json::array({1, 2})), Json::array({1, 2}));
  // A lone object is wrapped, so callers can loop over one element or many alike.
  EXPECT_EQ(ensureList(Json{{"Key", "a"}}), Json::parse(R"([{"Key": "a"}])"));
}

}  // namespace
}  // namespace vellari
