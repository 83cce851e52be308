/*
 * Checks how the address of an image becomes bytes with a content type, and when the answer comes
 * from disk instead of the host. Two tables call the naming and typing functions directly; the
 * other tests send addresses through resolveUri, mostly against a loopback server, and look at the
 * answer, the request count and the files in the cache directory. A cached file is named by
 * cacheKey plus safeExtension, which lets a test find a stored file or plant one before resolving.
 */
#include "services/webview_image_cache/webview_image_cache.h"

#include "services/pathservice/local.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

namespace vellari {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;
using boost::asio::experimental::awaitable_operators::operator||;

// The length of 16 is given because the header contains zero bytes: 8 bytes of signature, 4 of
// chunk length and 4 of chunk type. Without it the string would end at the first zero, after 8
// bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

// Everything but the unreserved characters is escaped, so the query of the image address stays
// inside _raw_url: "?x=1" travels as "%3Fx%3D1" and does not become a parameter of the outer
// address.
std::string requestFor(const std::string& imageUrl) {
  return "/_vellari_imagecache?_raw_url=" + boost::urls::encode(imageUrl, boost::urls::unreserved_chars);
}

TEST(WebviewImageCacheNames, SafeExtensionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.org/a/photo.JPG?x=1", ".jpg"},
      {"https://x.org/a/image", ""},
      {"https://x.org/a/file.abcdefghijkl", ""},   // 13 with the dot
      {"https://x.org/a/file.abcdefghijk", ".abcdefghijk"},
      {"https://x.org/a/file.we-bp", ""},
      {"https://x.org/a/.png", ""},
      {"https://x.org/a.b/c", ""},
      {"https://x.org/a/b%2Epng", ".png"},
      {"https://x.org/a/x.", ""},
      {"https://x.org/", ""},
  };
  // The extension comes from the last path segment after percent decoding, in lower case and
  // without the query. It may be 12 characters long with its dot; a longer one, one with a hyphen,
  // or a name that is nothing but an extension gives an empty string.
  for (const auto& [url, ext] : cases) EXPECT_EQ(WebviewImageCacheService::safeExtension(url), ext) << url;
  EXPECT_EQ(WebviewImageCacheService::cacheKey("HTTPS://X.org/a.png").size(), 64u);
  // Scheme and host compare without regard to case, so both spellings share one cache file.
  EXPECT_EQ(WebviewImageCacheService::cacheKey("HTTPS://X.org/a.png"),
            WebviewImageCacheService::cacheKey("https://x.org/a.png"));
}

TEST(WebviewImageCacheNames, ContentTypeTable) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::string body;
    std::optional<std::string> header;
    std::string path;
    std::string type;
  };
  // An image type in the header is used without its parameters. Otherwise recognised bytes decide,
  // even against a text/html header or a .gif path; the path's extension counts when the bytes say
  // nothing. SVG is found behind leading blanks or an XML declaration. What remains unrecognised
  // becomes application/octet-stream.
  const std::vector<Case> cases = {
      {"anything", "image/webp; q=1", "/a", "image/webp"},
      {kPng, "text/html", "/a", "image/png"},
      {kPng, std::nullopt, "/a.gif", "image/png"},
      {"plain", std::nullopt, "/a.gif", "image/gif"},
      {"  \n<svg xmlns='http://www.w3.org/2000/svg'/>", "application/octet-stream", "/logo", "image/svg+xml"},
      {"<?xml version='1.0'?><svg/>", std::nullopt, "/logo", "image/svg+xml"},
      {"<html></html>", "text/html", "/page", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebviewImageCacheService::contentTypeOf(bytes(c.body), c.header, c.path), c.type) << c.body;
  }
}

class WebviewImageCacheTest : public test::AppTest {
 protected:
  // Preferences and the path service live outside the fixture, so they are reset before and after
  // a test: neither an earlier test's state nor this one's carries over. The base class is set up
  // first and torn down last.
  void SetUp() override {
    test::AppTest::SetUp();
    resetPrefsForTests();
    localPathService().resetForTests();
  }
  void TearDown() override {
    resetPrefsForTests();
    localPathService().resetForTests();
    test::AppTest::TearDown();
  }
  std::optional<CachedWebviewImage> resolve(const std::string& imageUrl) {
    std::string address = requestFor(imageUrl);
    return test::run([this, address]() { return service.resolveUri(address); });
  }
  std::filesystem::path cacheDir() { return appSupport() / "_cache" / "image"; }

  WebviewImageCacheService service;
};

TEST_F(WebviewImageCacheTest, FetchesOnceStoresAndServesFromDiskWhenTheHostIsGone) {
  std::atomic<int> hits{0};
  test::LoopbackHttpServer server([&hits](const test::LoopbackRequest& req) {
    ++hits;
    auto r = test::LoopbackResponse::text(kPng, 200, "text/html");  // a lying header
    // Holds the answer back for 50 ms so that the second call starts while the first download is
    // still running. With an instant answer the second call might just read the finished file.
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  const std::string url = server.url("/img/photo.JPG?x=1");
  std::string address = requestFor(url);
  auto [a, b] = test::run([this, address]() -> Task<std::tuple<std::optional<CachedWebviewImage>,
                                                              std::optional<CachedWebviewImage>>> {
    // The && operator runs both calls concurrently and resumes when both are done, giving a pair
    // of results. One hit for the two of them shows that they shared a download.
    auto both = co_await (service.resolveUri(address) && service.resolveUri(address));
    co_return both;
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(a->contentType, "image/png");
  EXPECT_EQ(std::string(b->bytes.begin(), b->bytes.end()), kPng);
  // The name follows the address, not the content: photo.JPG gives ".jpg" although the bytes are
  // PNG. No ".tmp" file may remain next to it.
  auto file = cacheDir() / (WebviewImageCacheService::cacheKey(url) + ".jpg");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // With the server stopped, the next answer can come from nowhere but the disk. It must still be
  // typed image/png, despite the .jpg name.
  server.stop();
  auto again = resolve(url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->contentType, "image/png");
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(WebviewImageCacheTest, TheCacheIsPrivateToTheUser) {
  namespace fs = std::filesystem;
  // Under this mask a plainly created directory gets 0755 and a file 0644, so the 0700 and 0600
  // expected below can't come from a strict mask of the environment.
  const mode_t mask = ::umask(022);
  test::LoopbackHttpServer server([](const test::LoopbackRequest&) { return test::LoopbackResponse::text(kPng); });
  // A cache directory left open by an earlier version is closed as well.
  fs::create_directories(cacheDir());
  fs::permissions(cacheDir(), fs::perms(0755), fs::perm_options::replace);
  const std::string url = server.url("/a.png");
  ASSERT_TRUE(resolve(url));
  ::umask(mask);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(cacheDir()), fs::perms::owner_all);
  EXPECT_EQ(mode(cacheDir() / (WebviewImageCacheService::cacheKey(url) + ".png")),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WebviewImageCacheTest, FailuresGiveNothingUnlessCached) {
  test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
    if (req.path() == "/missing.png") return test::LoopbackResponse::text("no", 404);
    if (req.path() == "/page") return test::LoopbackResponse::text("<html></html>", 200, "text/html");
    // A 200 with an image header but no bytes counts as a failure.
    if (req.path() == "/empty") return test::LoopbackResponse::text("", 200, "image/png");
    if (req.path() == "/svg") {
      return test::LoopbackResponse::text("  <svg xmlns='http://www.w3.org/2000/svg'/>", 200,
                                          "application/octet-stream");
    }
    return test::LoopbackResponse::text(kPng, 200, "image/png");
  });
  EXPECT_FALSE(resolve(server.url("/missing.png")));
  EXPECT_FALSE(resolve(server.url("/page")));
  EXPECT_FALSE(resolve(server.url("/empty")));
  auto svg = resolve(server.url("/svg"));
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->contentType, "image/svg+xml");

  // A copy already on disk is served without asking the host (which would say 404).
  std::string missing = server.url("/missing.png");
  // The stream can't create a directory, so this step depends on an earlier resolve in this test
  // having made it. The ".png" must match the extension of the address, or the planted copy would
  // not be found.
  std::ofstream(cacheDir() / (WebviewImageCacheService::cacheKey(missing) + ".png"), std::ios::binary) << kPng;
  auto cached = resolve(missing);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->contentType, "image/png");

  // A cached file that is not an image is fetched again and replaced.
  std::string fine = server.url("/fine");
  // "/fine" has no extension, so the file name is the bare key. The stream below is a temporary,
  // which closes at the end of its statement and leaves the bad content on disk before resolve
  // runs.
  auto bad = cacheDir() / WebviewImageCacheService::cacheKey(fine);
  std::ofstream(bad, std::ios::binary) << "<html>not an image</html>";
  ASSERT_TRUE(resolve(fine));
  std::ifstream in(bad, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, kPng);
  // One request each for /missing.png, /page, /empty, /svg and /fine. The second lookup of
  // /missing.png adds none, as it was served from disk.
  EXPECT_EQ(server.requestCount(), 5u);
}

TEST_F(WebviewImageCacheTest, RefusesAddressesThatAreNotHttp) {
  // In turn: another scheme, inline data, nothing, blanks, an address without a host and one
  // without a scheme.
  for (const char* raw : {"ftp://x.org/a.png", "data:image/png;base64,AAAA", "", "   ", "http:///nohost.png",
                          "/relative.png"}) {
    EXPECT_FALSE(resolve(raw)) << raw;
  }
  EXPECT_FALSE(test::run([this]() { return service.resolveUri("/_vellari_imagecache"); }));
  // A refusal comes before any work on disk, so not even the cache directory is created.
  EXPECT_FALSE(std::filesystem::exists(cacheDir()));
}

}  // namespace
}  // namespace vellari
