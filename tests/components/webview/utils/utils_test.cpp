/*
 * Checks the helpers that serve the web view's local addresses: splitting an address into path and
 * query, choosing a MIME type, and loading packaged assets. The two MIME lookups differ in what
 * they do without a match: detectMimeType goes by the ending and falls back to
 * application/octet-stream, while lookupMimeType weighs the leading bytes against the name and may
 * return nothing. The asset test fills a directory on disk and names it as the dist directory
 * before it loads from it.
 */
#include "components/webview/utils/utils.h"

#include "support/test_env.h"
#include "utils/file/mime_lookup.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;
using boost::asio::experimental::awaitable_operators::operator||;

TEST(ParseCustomSchemeUrl, SplitsPathAndDecodedQuery) {
  auto a = parseCustomSchemeUrl("/_vellari_pagelocalfile?pageId=p%201&assetId=a+b&assetId=second");
  EXPECT_EQ(a.path, "/_vellari_pagelocalfile");
  // "%20" and "+" both decode to a space, and of a repeated key the first value is kept, so
  // "second" is dropped.
  EXPECT_EQ(a.queryParameters, (std::map<std::string, std::string>{{"pageId", "p 1"}, {"assetId", "a b"}}));
  auto b = parseCustomSchemeUrl("http://127.0.0.1:5/_vellari_imagecache?_raw_url=https%3A%2F%2Fx.org%2Fa.png");
  EXPECT_EQ(b.path, "/_vellari_imagecache");
  EXPECT_EQ(b.queryParameters.at("_raw_url"), "https://x.org/a.png");
  // An address without a path gets "/", and a key without "=" gets an empty value. A space in the
  // host is an error and throws.
  EXPECT_EQ(parseCustomSchemeUrl("http://127.0.0.1:5").path, "/");
  EXPECT_EQ(parseCustomSchemeUrl("?x").queryParameters.at("x"), "");
  EXPECT_THROW(parseCustomSchemeUrl("http://a b/"), std::invalid_argument);
}

TEST(DetectMimeType, ByEnding) {
  // Endings are compared without regard to case. An unlisted one, such as ".mjs", gets the generic
  // type, as does a name without an ending.
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "application/javascript"}, {"A.CSS", "text/css"},       {"x/index.html", "text/html"},
      {"d.json", "application/json"},     {"i.svg", "image/svg+xml"},  {"i.PNG", "image/png"},
      {"i.jpg", "image/jpeg"},            {"i.jpeg", "image/jpeg"},    {"i.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},    {"a.mjs", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(detectMimeType(name), type) << name;
}

TEST(LookupMimeType, LeadingBytesThenName) {
  struct Case {
    std::string head;
    std::string name;
    std::optional<std::string> type;
  };
  // Heads with zero bytes that matter are given a length, since a plain literal stops at its first
  // zero: the JPEG head is really four bytes long and still matches. The "ftyp" literals are split
  // because "\x20f" would be read as one escape. "BMW is a car" starts with the two letters of a
  // bitmap signature and must stay text.
  const std::vector<Case> cases = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\r", 12), "x.txt", "image/png"},
      {"\xff\xd8\xff\xe0\x00\x10JFIF", "", "image/jpeg"},
      {"GIF89a......", "a.png", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "", "image/webp"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "", "audio/wav"},
      {std::string("\0\0\0\x20" "ftypisom", 12), "clip", "video/mp4"},
      {std::string("\0\0\0\x20" "ftypqt  ", 12), "", "video/quicktime"},
      {std::string("\0\0\0\x1c" "ftypheic", 12), "", "image/heic"},
      {"%PDF-1.7\n%..", "scan", "application/pdf"},
      {"ID3\x03\x00\x00\x00\x00\x00\x00\x00\x00", "", "audio/mpeg"},
      {"OggS\x00\x02\x00\x00\x00\x00\x00\x00", "", "audio/ogg"},
      // A container: the name's own type wins, the container type is the fallback.
      {std::string("PK\x03\x04\x14\0\0\0\0\0\0\0", 12), "report.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {std::string("PK\x03\x04\x14\0\0\0\0\0\0\0", 12), "", "application/zip"},
      // Text has no signature: the name decides, and nothing is a generic answer.
      {"hello world ", "notes.md", "text/markdown"},
      {"{\"a\": 1, \"b\"", "data.json", "application/json"},
      {"BMW is a car", "car.txt", "text/plain"},
      {"hello world ", "", std::nullopt},
      {"", "", std::nullopt},
      {"", "a.weird-extension", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = lookupMimeType(c.name, reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size());
    EXPECT_EQ(got, c.type) << "name " << c.name;
  }
}

class PackagedAssetsTest : public test::AppTest {};

TEST_F(PackagedAssetsTest, ConcurrentLoadsShareOneReadAndMissesAreRetried) {
  auto dist = appSupport() / "dist";
  std::filesystem::create_directories(dist / "_vellari_static");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // load.
  std::ofstream(dist / "_vellari_static" / "a.css") << "body{}";
  setWebAppDistDirectory(dist.string());
  auto [x, y] = test::run([]() -> Task<std::tuple<std::optional<CustomSchemeAsset>, std::optional<CustomSchemeAsset>>> {
    // The && operator runs both loads at the same time and waits for both, so the second is asked
    // for while the first may still be reading.
    auto both = co_await (getCustomSchemaAssetsResponse("assets/dist/_vellari_static/a.css") &&
                          getCustomSchemaAssetsResponse("assets/dist/_vellari_static/a.css"));
    co_return both;
  });
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->bytes, y->bytes);  // one buffer for both
  EXPECT_EQ(x->mimeType, "text/css");
  EXPECT_EQ(std::string(x->bytes->begin(), x->bytes->end()), "body{}");

  auto load = [](std::string p) { return test::run([p]() { return getCustomSchemaAssetsResponse(p); }); };
  // A miss must not be remembered: once the file exists, the same path loads.
  EXPECT_FALSE(load("assets/dist/_vellari_static/b.css"));
  std::ofstream(dist / "_vellari_static" / "b.css") << "p{}";
  EXPECT_TRUE(load("assets/dist/_vellari_static/b.css"));
  // This path climbs out of the dist directory; the next one lacks the "assets/dist/" prefix.
  EXPECT_FALSE(load("assets/dist/_vellari_static/../../outside"));
  EXPECT_FALSE(load("elsewhere/_vellari_static/a.css"));
}

}  // namespace
}  // namespace vellari
