// The loopback server's request logic, without a network: ranges, routes,
// methods, the safety rules and secure-document files.
#include "components/webview/local_webview_server.h"

#include "components/webview/local_server_fixture.h"
#include "models/page_model.h"
#include "services/database/database.h"
#include "services/database/page.h"
#include "services/database/user.h"
#include "utils/time.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vellari {
namespace {

using test::LocalServerTest;
using test::writeFile;

// The parser gives inclusive bounds cut to the file size, or nullopt when no byte can be served.
// Letter case and blanks do not matter, and after a comma the rest is ignored.
TEST(HttpByteRange, ParseTable) {
  struct Case {
    const char* header;
    std::int64_t total;
    std::optional<HttpByteRange> expected;
  };
  // With 1000 bytes, -100 means the last hundred, so it starts at 1000 - 100 = 900, while -5000
  // asks for more than there is and starts at 0. A start must lie below the size: 999 passes and
  // 1000 does not. A suffix of 0 would select nothing and is refused. The twenty-digit start does
  // not fit into 64 bits and must be refused, not wrapped around. A size of 0 leaves no valid
  // offset at all.
  const Case cases[] = {
      {"bytes=0-499", 1000, HttpByteRange{0, 499}},
      {"bytes=500-", 1000, HttpByteRange{500, 999}},
      {"bytes=-100", 1000, HttpByteRange{900, 999}},
      {"bytes=-5000", 1000, HttpByteRange{0, 999}},
      {"bytes=900-5000", 1000, HttpByteRange{900, 999}},
      {"  BYTES= 3 - 4 ", 1000, HttpByteRange{3, 4}},
      {"bytes=0-1,5-9", 1000, HttpByteRange{0, 1}},
      {"bytes=999-999", 1000, HttpByteRange{999, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=abc-", 1000, std::nullopt},
      {"bytes=1-x", 1000, std::nullopt},
      {"bytes=-1-2", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpByteRange::parse(c.header, c.total), c.expected) << c.header << " of " << c.total;
  }
}

// Sets up one asset of 1000 bytes and one empty asset under page p1. The fake source does not know
// that page, so both are served as they are, with no prompt and no decryption.
class PageFileRangeTest : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    content = test::patternBytes(1000);
    writeFile(assetPath("p1", "a1"), content);
    writeFile(assetPath("p1", "empty"), "");
  }
  std::string content;
};

TEST_F(PageFileRangeTest, RangeTable) {
  struct Case {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> contentRange;
    std::int64_t from;  // expected body: content[from, from + length)
    std::int64_t length;
  };
  // A Range header of nothing but blanks counts as absent and gives the whole file with 200. One
  // that is present but malformed, reversed or in another unit gives 416, not a fallback to the
  // whole file.
  const Case cases[] = {
      {std::nullopt, 200, std::nullopt, 0, 1000},
      {"  ", 200, std::nullopt, 0, 1000},
      {"bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=0-1,5-9", 206, "bytes 0-1/1000", 0, 2},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 416, "bytes */1000", 0, 0},
      {"items=0-1", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.range.value_or("(none)"));
      std::vector<std::pair<std::string, std::string>> extra;
      if (c.range) extra.emplace_back("Range", *c.range);
      auto r = send(request(method, "/_vellari_pagelocalfile?pageId=p1&assetId=a1", extra));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("content-range"), c.contentRange);
      // HEAD announces the length that GET would send: 500 for bytes=0-499, though its own body is
      // empty. In the 416 rows the length is 0 for both methods.
      EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      std::string expectedBody = std::string(method) == "HEAD" ? "" : content.substr(c.from, c.length);
      EXPECT_EQ(r.bodyText(), expectedBody);
    }
  }
}

// An empty file has no first byte, so even bytes=0- cannot be satisfied, while a request without a
// range succeeds with length 0. The header name is in lower case here, so its lookup must ignore
// case.
TEST_F(PageFileRangeTest, EmptyFileAnswersEveryRangeWith416) {
  auto r = get("/_vellari_pagelocalfile?pageId=p1&assetId=empty", {{"range", "bytes=0-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("content-range"), "bytes */0");
  auto whole = get("/_vellari_pagelocalfile?pageId=p1&assetId=empty");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
}

TEST_F(LocalServerTest, RoutingAndMethodTable) {
  const std::string start = "<!doctype html><title>start</title>";
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> type;
    std::optional<std::string> cache;
    std::string body;
  };
  // Encoded dots and slashes must count like plain ones: all three ways of climbing out of the
  // static folder end at the start page, not at a file. The static prefix has to match a whole
  // path segment, so _vellari_staticx is an ordinary route, and the bare folder name is a 404. A
  // target without its leading slash, or an empty one, is accepted.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/any/route?x=1", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/_vellari_static/../secret.txt", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/_vellari_static/%2e%2e/%2e%2e/secret.txt", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/_vellari_static/..%2f..%2fsecret.txt", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/_vellari_staticx/app.js", 200, "text/html; charset=utf-8", "no-store", start},
      {"GET", "/_vellari_static/app.js", 200, "application/javascript", "public, max-age=31536000, immutable",
       "console.log(1)"},
      {"GET", "_vellari_static/app.js", 200, "application/javascript", "public, max-age=31536000, immutable",
       "console.log(1)"},
      {"HEAD", "/_vellari_static/app.js", 200, "application/javascript", "public, max-age=31536000, immutable",
       ""},
      {"GET", "/_vellari_static/none.js", 404, "text/plain; charset=utf-8", "no-store", "Not found"},
      {"GET", "/_vellari_static", 404, "text/plain; charset=utf-8", "no-store", "Not found"},
      {"HEAD", "/_vellari_static/none.js", 404, std::nullopt, "no-store", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "no-store", "Method not allowed"},
      {"DELETE", "/_vellari_pagelocalfile?pageId=p&assetId=a", 405, "text/plain; charset=utf-8", "no-store",
       "Method not allowed"},
      {"OPTIONS", "/_vellari_static/app.js", 204, std::nullopt, "no-store", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = send(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), c.cache);
    EXPECT_EQ(r.bodyText(), c.body);
    // HEAD announces the length of what GET would send, except for status
    // messages, which it leaves out; a 204 carries no length at all.
    std::optional<std::string> length = std::to_string(c.body.size());
    // The one HEAD row with status 200 is app.js, and its text console.log(1) has 14 characters.
    // The other HEAD row is the 404.
    if (std::string(c.method) == "HEAD") length = c.status == 200 ? "14" : "0";
    if (c.status == 204) length = std::nullopt;
    EXPECT_EQ(r.header("content-length"), length);
    // These three headers are expected on every answer of the table, errors and the 204 included.
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Range, Content-Type");
    EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");
  }
}

// A miss must not be remembered, or a file that arrives later would stay a 404. A hit is
// remembered, and since get() builds a new handler each time, that memory is not part of the
// handler.
TEST_F(LocalServerTest, MissingStaticFileIsLookedForAgainLater) {
  EXPECT_EQ(get("/_vellari_static/late.js").status, 404);
  writeFile(dist_ / "_vellari_static" / "late.js", "late()");
  auto r = get("/_vellari_static/late.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bodyText(), "late()");
  // A found file stays in memory: a change on disk is not seen again.
  writeFile(dist_ / "_vellari_static" / "late.js", "changed()");
  EXPECT_EQ(get("/_vellari_static/late.js").bodyText(), "late()");
}

// The start page is the fallback for unknown paths, so when it is gone there is nothing left to
// fall back to. The answer is a 500 with a fixed text that tells nothing about the missing file.
TEST_F(LocalServerTest, MissingStartPageIsAServerError) {
  std::filesystem::remove(dist_ / "index.html");
  auto r = get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.bodyText(), "Internal server error");
}

TEST_F(LocalServerTest, SafetyTable) {
  writeFile(assetPath("p1", "a1"), "plain file");
  // The key is the whole request target with its query still encoded, because the resolver is
  // asked with exactly that string.
  images->emplace("/_vellari_imagecache?_raw_url=http%3A%2F%2Fx%2Fa.png",
                  CachedWebviewImage{{0x89, 'P', 'N', 'G'}, "image/png"});
  const std::string host = "127.0.0.1:" + std::to_string(kPort);
  const std::string page = "/_vellari_pagelocalfile?pageId=p1&assetId=a1";
  const std::string image = "/_vellari_imagecache?_raw_url=http%3A%2F%2Fx%2Fa.png";
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string goodCookie = cookieHeader();
  const std::vector<Case> cases = {
      {"own host", page, {{"Host", host}, {"Cookie", goodCookie}}, 200},
      {"localhost", page, {{"Host", "LocalHost:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 200},
      {"foreign host", page, {{"Host", "evil.example:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 403},
      {"other port", page, {{"Host", "127.0.0.1:1"}, {"Cookie", goodCookie}}, 403},
      {"no port", page, {{"Host", "127.0.0.1"}, {"Cookie", goodCookie}}, 403},
      {"no host", page, {{"Cookie", goodCookie}}, 403},
      {"upper-case localhost", page, {{"Host", "LOCALHOST:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 200},
      {"blanks around the host", page, {{"Host", " 127.0.0.1:" + std::to_string(kPort) + " "}, {"Cookie", goodCookie}},
       200},
      {"localhost with a trailing dot", page,
       {{"Host", "localhost.:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 403},
      {"address with a trailing dot", page,
       {{"Host", "127.0.0.1.:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 403},
      {"IPv6 loopback", page, {{"Host", "[::1]:" + std::to_string(kPort)}, {"Cookie", goodCookie}}, 403},
      {"IPv4-mapped IPv6", page, {{"Host", "[::ffff:127.0.0.1]:" + std::to_string(kPort)}, {"Cookie", goodCookie}},
       403},
      {"empty host", page, {{"Host", ""}, {"Cookie", goodCookie}}, 403},
      {"foreign host, start page", "/", {{"Host", "evil.example"}}, 403},
      {"page file without cookie", page, {{"Host", host}}, 403},
      {"page file, wrong cookie", page, {{"Host", host}, {"Cookie", goodCookie + "x"}}, 403},
      {"page file, cookie of other name", page, {{"Host", host}, {"Cookie", "other=" + cookie}}, 403},
      {"image without cookie", image, {{"Host", host}}, 403},
      {"image with cookie", image, {{"Host", host}, {"Cookie", goodCookie}}, 200},
      {"static without cookie", "/_vellari_static/app.js", {{"Host", host}}, 200},
      {"missing assetId", "/_vellari_pagelocalfile?pageId=p1", {{"Host", host}, {"Cookie", goodCookie}}, 400},
      {"missing pageId", "/_vellari_pagelocalfile?assetId=a1", {{"Host", host}, {"Cookie", goodCookie}}, 400},
      {"dot-dot page id", "/_vellari_pagelocalfile?pageId=..&assetId=a1", {{"Host", host}, {"Cookie", goodCookie}},
       400},
      {"slash in asset id", "/_vellari_pagelocalfile?pageId=p1&assetId=..%2F..%2Fsecret",
       {{"Host", host}, {"Cookie", goodCookie}}, 400},
      {"backslash in asset id", "/_vellari_pagelocalfile?pageId=p1&assetId=a%5Cb",
       {{"Host", host}, {"Cookie", goodCookie}}, 400},
      {"empty asset id", "/_vellari_pagelocalfile?pageId=p1&assetId=", {{"Host", host}, {"Cookie", goodCookie}},
       400},
      {"missing file", "/_vellari_pagelocalfile?pageId=p1&assetId=nope", {{"Host", host}, {"Cookie", goodCookie}},
       404},
      {"missing image", "/_vellari_imagecache?_raw_url=http%3A%2F%2Fx%2Fb.png",
       {{"Host", host}, {"Cookie", goodCookie}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is put together by hand because request() adds a valid Host of its own, which
    // would defeat the rows with a foreign or absent host.
    LocalHttpRequest r;
    r.method = "GET";
    r.target = c.target;
    r.headers = c.headers;
    auto res = send(r);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) EXPECT_EQ(res.bodyText(), "Forbidden");
    const bool protectedRoute = c.target.rfind("/_vellari_pagelocalfile", 0) == 0 ||
                                c.target.rfind("/_vellari_imagecache", 0) == 0;
    // These headers must come with every status of the two guarded routes, not just with the 200
    // rows, so the check does not look at the status.
    if (protectedRoute) {
      EXPECT_EQ(res.header("content-security-policy"), "sandbox");
      EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    }
    // No row sends an Origin header, so there is no origin that could be allowed.
    EXPECT_EQ(res.header("access-control-allow-origin"), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(appSupport() / "DATA" / "localuser" / "pages" / "nope"));
}

// The allow header repeats the request's origin just when that equals the server's own, port
// included. The text null is what browsers send for pages with an opaque origin, such as sandboxed
// ones, and it must not be echoed either.
TEST_F(LocalServerTest, AllowOriginOnlyForOwnOrigin) {
  const std::string own = "http://127.0.0.1:" + std::to_string(kPort);
  EXPECT_EQ(get("/", {{"Origin", own}}).header("access-control-allow-origin"), own);
  EXPECT_EQ(get("/", {{"Origin", "http://evil.example"}}).header("access-control-allow-origin"), std::nullopt);
  EXPECT_EQ(get("/", {{"Origin", "null"}}).header("access-control-allow-origin"), std::nullopt);
  EXPECT_EQ(get("/").header("access-control-allow-origin"), std::nullopt);
}

TEST_F(LocalServerTest, ImageRouteAnswersTheResolvedImage) {
  // The blanks around the stored type are there on purpose: the answer must carry it trimmed.
  images->emplace("/_vellari_imagecache?_raw_url=u", CachedWebviewImage{{'G', 'I', 'F'}, " image/gif "});
  auto r = get("/_vellari_imagecache?_raw_url=u");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/gif");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.bodyText(), "GIF");
}

TEST_F(LocalServerTest, AFailingResolverGives500) {
  LocalServerOptions o = options();
  o.resolveImage = [](std::string) -> Task<std::optional<CachedWebviewImage>> {
    throw std::runtime_error("disk gone");
    // Never reached, but the co_return makes the lambda a coroutine. The exception is therefore
    // kept in the task and appears when the handler awaits it, not at the call itself.
    co_return std::nullopt;
  };
  auto handler = std::make_shared<LocalRequestHandler>(o, kPort, cookie);
  auto r = test::run([handler, req = request("GET", "/_vellari_imagecache?_raw_url=x")]() {
    return handler->handle(req);
  });
  EXPECT_EQ(r.status, 500);
  // The text of the exception must not reach the client, and the guarding header has to be present
  // on this path as well.
  EXPECT_EQ(r.bodyText(), "Internal server error");
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");
}

TEST_F(LocalServerTest, TypeComesFromLeadingBytesThenTheAssetName) {
  // The length is passed explicitly so that the string holds exactly the eight signature bytes
  // before the text is added.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of it";
  writeFile(assetPath("p1", "img"), png);
  writeFile(assetPath("p1", "doc"), "just some text");
  writeFile(assetPath("p1", "zip"), std::string("PK\x03\x04", 4) + "zipped bytes");
  test::FakePageFileSource::PageInfo info;
  info.type = "doc";
  // The names are chosen to disagree with the bytes or to add to them, so each expected type shows
  // which of the two decided.
  info.assetNames = {{"img", "notes.txt"}, {"doc", "data.json"}, {"zip", "report.docx"}};
  pages->pages["p1"] = info;
  writeFile(assetPath("p2", "zip"), std::string("PK\x03\x04", 4) + "zipped bytes");
  writeFile(assetPath("p2", "unknown"), "zzzzzzzzzzzzzzzz");

  struct Case {
    const char* target;
    const char* type;
  };
  // The PNG signature wins over the name notes.txt. Plain text has no signature, so data.json
  // decides. A ZIP signature fits many formats, and the name report.docx narrows it down to a Word
  // document. Page p2 is unknown to the source, so its ZIP file has no such name and stays
  // application/zip, and bytes without a signature end as application/octet-stream.
  const Case cases[] = {
      {"/_vellari_pagelocalfile?pageId=p1&assetId=img", "image/png"},   // bytes before the name
      {"/_vellari_pagelocalfile?pageId=p1&assetId=doc", "application/json"},
      {"/_vellari_pagelocalfile?pageId=p1&assetId=zip",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/_vellari_pagelocalfile?pageId=p2&assetId=zip", "application/zip"},  // no page: the id names it
      {"/_vellari_pagelocalfile?pageId=p2&assetId=unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
  }
}

// The type of a plain page file is kept between requests only while the file
// is the same one, unchanged.
TEST_F(LocalServerTest, AFileChangedInPlaceOrReplacedGetsItsNewType) {
  // Both contents are 18 bytes long, 8 + 10 and 6 + 12, so a change cannot be noticed by the file
  // size.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789";
  const std::string gif = std::string("GIF89a") + "012345678901";
  ASSERT_EQ(png.size(), gif.size());
  const auto path = assetPath("p1", "pic");
  // One handler for every request, as the server keeps it.
  auto handler = std::make_shared<LocalRequestHandler>(options(), kPort, cookie);
  auto typeNow = [&] {
    auto r = test::run([handler, req = request("GET", "/_vellari_pagelocalfile?pageId=p1&assetId=pic")]() {
      return handler->handle(req);
    });
    return r.header("content-type");
  };
  writeFile(path, png);
  // Older than the second within which a change is not trusted to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(typeNow(), "image/png");
  // Nothing has changed since the last request, so a type kept by the handler may answer this one.
  EXPECT_EQ(typeNow(), "image/png");
  // Same inode, same size: only the file's times tell.
  writeFile(path, gif);
  EXPECT_EQ(typeNow(), "image/gif");
  // Another file renamed over it.
  const auto other = path.parent_path() / "pic.new";
  writeFile(other, png);
  // The rename puts another inode of the same size under the path, and the kept type has to be
  // dropped for that reason too.
  std::filesystem::rename(other, path);
  EXPECT_EQ(typeNow(), "image/png");
}

// How many of this process's descriptors are open on `path`, deleted or not.
int descriptorsOn(const std::filesystem::path& path) {
  // Each entry in /proc/self/fd is a link to the open file, and Linux adds " (deleted)" to the
  // target once the file's name is gone. Counting both forms reveals a descriptor that is still
  // held after its file was removed or replaced.
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be closed between listing and reading it. With the error code that entry is
    // skipped, where the other overload would throw.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && (target == path.string() || target == path.string() + " (deleted)")) ++n;
  }
  return n;
}

// A page file stays open between the requests of its ranges; every answer is
// still what the path holds at that moment, and a file left alone is closed.
TEST_F(LocalServerTest, AKeptOpenPageFileAnswersWhatThePathHoldsNow) {
  // Timers now follow a clock that the test moves by hand, so the ten seconds at the end cost no
  // waiting. The guard object below switches it back on every way out of the test, so later tests
  // get the real clock.
  TimerClock::useManualForTests(true);
  struct ManualClockOff {
    ~ManualClockOff() { TimerClock::useManualForTests(false); }
  } manualClockOff;
  const auto path = assetPath("p1", "clip");
  auto handler = std::make_shared<LocalRequestHandler>(options(), kPort, cookie);
  // Gives the body for a 200 and a text such as "status 404" otherwise, so one comparison covers
  // both. All requests share one handler, since the test is about the file kept open between them.
  auto answer = [&] {
    auto r = test::run([handler, req = request("GET", "/_vellari_pagelocalfile?pageId=p1&assetId=clip")]() {
      return handler->handle(req);
    });
    return r.status == 200 ? r.bodyText() : "status " + std::to_string(r.status);
  };
  writeFile(path, "first");
  EXPECT_EQ(answer(), "first");
  EXPECT_EQ(answer(), "first");
  // Two requests have been answered, and one descriptor serves both. With none kept this would be
  // 0, and with one opened per request and not closed it would be 2.
  EXPECT_EQ(descriptorsOn(path), 1);
  // Written again in place (same inode), longer.
  writeFile(path, "second, longer");
  // The new text is longer than the old one, so a remembered size of 5 would cut it short.
  EXPECT_EQ(answer(), "second, longer");
  // Another file renamed over it: the old one is let go.
  const auto other = path.parent_path() / "clip.new";
  writeFile(other, "third");
  std::filesystem::rename(other, path);
  EXPECT_EQ(answer(), "third");
  // Had the replaced file been kept open, it would be counted as a deleted one and the result
  // would be 2.
  EXPECT_EQ(descriptorsOn(path), 1);
  // Deleted: not found, and nothing is held open for it.
  std::filesystem::remove(path);
  EXPECT_EQ(answer(), "status 404");
  EXPECT_EQ(descriptorsOn(path), 0);
  writeFile(path, "fourth");
  EXPECT_EQ(answer(), "fourth");
  // Deleted with no request after it: closed once it has not been used for
  // ten seconds, so that its space is given back.
  std::filesystem::remove(path);
  // No request has noticed the deletion yet, so the descriptor is still open and is counted
  // through its deleted name.
  EXPECT_EQ(descriptorsOn(path), 1);
  // Moving the clock makes timers due but does not wait for them to run. The marker timer with no
  // delay is started after the move, and waiting for it gives the event loop a turn in which the
  // due timers can run before the caller counts descriptors. The wait also keeps ran alive, which
  // the callback refers to.
  auto advance = [](std::chrono::milliseconds d) {
    test::run([d]() -> Task<void> {
      TimerClock::advanceForTests(d);
      bool ran = false;
      OneShotTimer marker;
      marker.start(std::chrono::milliseconds(0), [&] { ran = true; });
      co_await test::waitUntil([&] { return ran; });
    });
  };
  // 9900 ms is still short of ten seconds, and the next 100 ms reach them exactly. The file must
  // be open at the first point and closed at the second.
  advance(std::chrono::milliseconds(9900));
  EXPECT_EQ(descriptorsOn(path), 1);
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(descriptorsOn(path), 0);
}

// The page type secdocs is what makes the server ask for the device owner and decrypt. The three
// files cover different sizes: 1000 bytes, 600 KiB, and exactly 512 KiB for edge.
class SecurePageFileTest : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    test::FakePageFileSource::PageInfo info;
    info.type = "secdocs";
    info.assetNames = {{"small", "s.bin"}, {"large", "l.bin"}, {"edge", "e.bin"}};
    pages->pages["sp"] = info;
    small = test::patternBytes(1000, 1);
    large = test::patternBytes(600 * 1024, 2);
    edge = test::patternBytes(524288, 3);
    write("small", small);
    write("large", large);
    write("edge", edge);
  }
  // Encrypts with the secret that the fake source hands to the server, so the two must stay the
  // same value. The base setup must have run before, as it creates that source.
  void write(const std::string& assetId, const std::string& plain) {
    Bytes in(plain.begin(), plain.end());
    Bytes out = fasterEncryptBytes(in, pages->secret);
    writeFile(assetPath("sp", assetId), std::string(out.begin(), out.end()));
  }
  std::string target(const std::string& assetId) {
    return "/_vellari_pagelocalfile?pageId=sp&assetId=" + assetId;
  }
  std::string small, large, edge;
};

TEST_F(SecurePageFileTest, ServesDecryptedSlicesAfterOnePrompt) {
  const std::int64_t n = static_cast<std::int64_t>(large.size());
  struct Case {
    std::string asset;
    std::string range;
    // Points at the expected plain text in the fixture, so the large contents are not copied for
    // each row.
    const std::string* plain;
    std::int64_t from, length;
  };
  // Ranges count plain bytes, not bytes of the stored cipher text. The large file has n = 614400
  // bytes, so n - 1500 is offset 612900 and the open range from there gives the last 1500. For
  // edge, 524288 - 524280 leaves 8 bytes.
  const std::vector<Case> cases = {
      {"small", "bytes=10-19", &small, 10, 10},
      {"small", "", &small, 0, 1000},
      {"edge", "bytes=524280-", &edge, 524280, 8},
      {"large", "bytes=0-99", &large, 0, 100},                       // head mask
      {"large", "bytes=1000-1100", &large, 1000, 101},               // across the head's end
      {"large", "bytes=300000-300099", &large, 300000, 100},         // untouched middle
      {"large", "bytes=" + std::to_string(n - 1500) + "-", &large, n - 1500, 1500},  // into the tail
      {"large", "bytes=-10", &large, n - 10, 10},
      {"large", "", &large, 0, n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset + " " + c.range);
    std::vector<std::pair<std::string, std::string>> extra;
    if (!c.range.empty()) extra.emplace_back("Range", c.range);
    auto r = get(target(c.asset), extra);
    EXPECT_EQ(r.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(r.bodyText(), c.plain->substr(c.from, c.length));
  }
  // Nine requests went through nine handlers with one prompt between them, so the granted unlock
  // is remembered outside the handler.
  EXPECT_EQ(auth->prompts(), 1);
  EXPECT_EQ(auth->lastReason(), "Unlock to view encrypted data");
}

// Bytes this process has read through read(2) and pread(2) so far.
std::int64_t bytesReadByProcess() {
  // The file holds pairs such as "rchar: 4096", which the loop reads as a key and a number. Reads
  // answered from the page cache are counted too, so the figure does not depend on what the system
  // has cached. On failure the test is marked as failed and -1 is returned.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return -1;
}

// A range of a large file reads that range, not the file: plain and secure
// pages alike (a secure file above the whole-cipher size is unmasked per slice).
TEST_F(SecurePageFileTest, ARangeOfALargeFileReadsOnlyThatRange) {
  // The file has 8 MiB, and the range takes 64 KiB starting at 3 MiB, far from both ends.
  constexpr std::size_t kLarge = 8u << 20;
  constexpr std::int64_t kFrom = 3 << 20, kLength = 64 << 10;
  const std::string plain = test::patternBytes(kLarge, 4);
  writeFile(assetPath("p1", "big"), plain);
  write("bigsecure", plain);
  const std::string range = "bytes=" + std::to_string(kFrom) + "-" + std::to_string(kFrom + kLength - 1);
  for (std::string target : {std::string("/_vellari_pagelocalfile?pageId=p1&assetId=big"), this->target("bigsecure")}) {
    SCOPED_TRACE(target);
    get(target, {{"Range", "bytes=0-0"}});  // the prompt and first-use costs out of the way
    std::int64_t before = bytesReadByProcess();
    auto r = get(target, {{"Range", range}});
    // The body is collected before the counter is read again, so that anything bodyText() still
    // has to read from the file is included in the difference.
    std::string body = r.bodyText();
    std::int64_t read = bytesReadByProcess() - before;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(body, plain.substr(kFrom, kLength));
    // The limit is 256 KiB, one thirty-second of the file. It leaves room for small extra reads,
    // such as the leading bytes for the type, yet reading the whole file would clearly exceed it.
    EXPECT_LT(read, 4 * kLength) << "bytes read for one range of " << kLength;
  }
}

// A refusal looks to the client like a missing file. It is not remembered, so the second request
// prompts again and the count is 2, and an owner who then agrees gets the file at once.
TEST_F(SecurePageFileTest, RefusedAuthenticationGives404AndIsNotRemembered) {
  auth->result = false;
  EXPECT_EQ(get(target("small")).status, 404);
  EXPECT_EQ(get(target("small")).status, 404);
  EXPECT_EQ(auth->prompts(), 2);
  auth->result = true;
  EXPECT_EQ(get(target("small")).status, 200);
}

// The success is stored beforehand for the current account, the same one whose file is requested,
// so the server finds it and the fake is not asked at all.
TEST_F(SecurePageFileTest, ARememberedSuccessServesWithoutPrompt) {
  test::run([]() -> Task<void> {
    std::string uid = co_await getCurrentUid();
    co_await deviceAuth().setAuthCache(uid, 60);
  });
  auto r = get(target("small"), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.bodyText(), small.substr(0, 10));
  EXPECT_EQ(auth->prompts(), 0);
}

// The stored bytes are no valid cipher text for the secret. The answer is an error and not the raw
// bytes passed through.
TEST_F(SecurePageFileTest, AnUndecryptableFileIsAServerError) {
  writeFile(assetPath("sp", "small"), "not a cipher text");
  auto r = get(target("small"));
  EXPECT_EQ(r.status, 500);
}

// The default page source reads the local database: the page's type and the
// asset's file name come from the stored page.
class DatabasePageFileTest : public LocalServerTest {
 protected:
  // The reset comes before init so that pages and the user secret of an earlier test are not found
  // by this one. The teardown resets the database again before the base class takes its own
  // setting down.
  void SetUp() override {
    LocalServerTest::SetUp();
    resetDatabaseForTests();
    test::run([]() { return database().init(); });
  }
  void TearDown() override {
    resetDatabaseForTests();
    LocalServerTest::TearDown();
  }
  LocalHttpResponse getWithDatabase(std::string target) {
    LocalServerOptions o = options();
    // With no source given, the handler uses its default one, the database. Each call makes a new
    // handler, so a page remembered from one request to the next is not remembered in the handler.
    o.pages = nullptr;
    auto handler = std::make_shared<LocalRequestHandler>(o, kPort, cookie);
    auto req = request("GET", std::move(target));
    return test::run([handler, req]() { return handler->handle(req); });
  }
  // A page of the local account whose content lists one file, asset "a1".
  static PageModel pageWithOneFile(const std::string& id, const std::string& type, const std::string& kind,
                                   const std::string& filename) {
    PageModel page = PageModel::createEmptyPage();
    page.id = id;
    // This uid matches the account folder that assetPath() uses, so the page and its files belong
    // together.
    page.uid = "localuser";
    page.type = type;
    // The entry's url names page and asset, which ties the file name to asset a1. That is how the
    // server can get from an asset id to a name with an extension.
    page.content = Json{{"titleConfig", {{"title", "t"}}},
                        {"data", Json::array({Json{{"type", kind},
                                                   {"url", pageLocalFileUrl(id, "a1")},
                                                   {"filename", filename}}})}};
    return page;
  }
};

TEST_F(DatabasePageFileTest, SecurePageFromTheDatabase) {
  PageModel page = pageWithOneFile("dbp", "secdocs", "image", "photo.jpg");
  test::run([page]() { return insertPageDB(page); });
  // The key is the secret stored for the user in the database. The one in the fake source plays no
  // part here.
  std::string secret = test::run([]() { return queryUserSecretDB(); });
  // The text has no image signature, so the expected image/jpeg can come from nothing but the name
  // photo.jpg in the stored page.
  const std::string plain = "not a jpeg signature, named by the page";
  Bytes cipher = fasterEncryptBytes(Bytes(plain.begin(), plain.end()), secret);
  writeFile(assetPath("dbp", "a1"), std::string(cipher.begin(), cipher.end()));

  auto r = getWithDatabase("/_vellari_pagelocalfile?pageId=dbp&assetId=a1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.bodyText(), plain);
  EXPECT_EQ(auth->prompts(), 1);

  // A file of a page the database does not know is served as it is.
  writeFile(assetPath("other", "f.txt"), "plain");
  // Here the asset id has an extension of its own, and text/plain is derived from it.
  auto other = getWithDatabase("/_vellari_pagelocalfile?pageId=other&assetId=f.txt");
  EXPECT_EQ(other.bodyText(), "plain");
  EXPECT_EQ(other.header("content-type"), "text/plain");
}

// The page behind a file is kept between requests, but never past a write:
// a page that becomes a secure document, or is deleted, is seen at the next
// request.
TEST_F(DatabasePageFileTest, AChangedPageIsReadAgain) {
  // The page starts with the type that an empty page has, which is served without a prompt, and
  // becomes a secure document further down.
  PageModel page = pageWithOneFile("chg", PageModel::createEmptyPage().type, "file", "notes.txt");
  const std::string target = "/_vellari_pagelocalfile?pageId=chg&assetId=a1";
  // Not known yet: served as it is, typed by the asset id.
  writeFile(assetPath("chg", "a1"), "plain words");
  // The id a1 has no extension and the text no signature, so the general type is left. This
  // request also gives the server a chance to remember that the page is unknown.
  EXPECT_EQ(getWithDatabase(target).header("content-type"), "application/octet-stream");

  test::run([page]() { return insertPageDB(page); });
  // The insert must undo that memory: the name notes.txt is now known and gives text/plain.
  auto named = getWithDatabase(target);
  EXPECT_EQ(named.header("content-type"), "text/plain");
  EXPECT_EQ(named.bodyText(), "plain words");
  EXPECT_EQ(getWithDatabase(target).header("content-type"), "text/plain");

  // Now a secure document with its file sealed: never the sealed bytes
  // without the owner.
  PageModel secure = page;
  secure.type = "secdocs";
  test::run([secure]() { return replacePageDB(secure); });
  std::string secret = test::run([]() { return queryUserSecretDB(); });
  const std::string plain = "secret words";
  Bytes cipher = fasterEncryptBytes(Bytes(plain.begin(), plain.end()), secret);
  writeFile(assetPath("chg", "a1"), std::string(cipher.begin(), cipher.end()));
  auth->result = false;
  // A page remembered with its old type would have answered 200 with the cipher text and without
  // asking the owner.
  EXPECT_EQ(getWithDatabase(target).status, 404);
  auth->result = true;
  auto opened = getWithDatabase(target);
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.bodyText(), plain);

  test::run([]() { return deletePageDB("chg"); });
  // The file is still on disk, but its page and with it the name notes.txt are gone, so the type
  // falls back to the general one.
  EXPECT_EQ(getWithDatabase(target).header("content-type"), "application/octet-stream");
}

}  // namespace
}  // namespace vellari
