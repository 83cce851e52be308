// The WebDAV client's addresses, authorization and request sequence, against
// a loopback peer that records what it is sent. The real servers' rules are
// checked by the conformance suite against Apache and rclone
// (webdav_conformance_test.cpp).
#include "plugins/webdav/webdav_channel.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "support/core/bytes_text.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"
#include "utils/encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

namespace vellari {
namespace {

// The failure of building a client on `config`.
std::string missingMessage(const Json& config) {
  // The constructor itself has to raise the error; no request is sent. An exception of another
  // type passes through and fails the calling test.
  try {
    WebDAVClient client(config);
  } catch (const ConfigStateError& e) {
    return e.message();
  }
  // Matches none of the expected messages, so a config that is wrongly accepted shows up as a
  // plain mismatch.
  return "(no failure)";
}

TEST(WebDAVAddressing, BaseAddressPresetsAndResourceAddresses) {
  struct Case {
    const char* name;
    Json config;
    std::string path;
    std::string uri;
  };
  const Case cases[] = {
      {"endpoint with a slash, base folder with slashes", {{"endpoint", "https://nas.test/dav/"}, {"baseDir", "/sync/"}},
       "vellari/DATA/u1/x.json", "https://nas.test/dav/sync/vellari/DATA/u1/x.json"},
      {"only one trailing slash goes", {{"url", "https://nas.test//"}}, "a", "https://nas.test//a"},
      {"a preset in any case", {{"preset", "JianGuoYun"}}, "a", std::string(kJianGuoYunDavUrl) + "/a"},
      {"the 123pan preset under its alias", {{"provider", "123PAN"}}, "a", std::string(kPan123DavUrl) + "/a"},
      {"an endpoint wins over a preset", {{"baseUrl", "http://own.test"}, {"preset", "jianguoyun"}}, "a",
       "http://own.test/a"},
      {"a blank and a plus in a segment", {{"endpoint", "http://h.test"}, {"rootPath", "my files"}}, "/a b/c+d.json",
       "http://h.test/my%20files/a%20b/c%2Bd.json"},
      {"empty segments are dropped", {{"endpoint", "http://h.test"}}, "a//b/", "http://h.test/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebDAVClient client(c.config);
    EXPECT_EQ(client.buildUri(c.path), c.uri);
  }
  // With true as the second argument the base folder "base" is left out of the address; the
  // slashes around the path are still dropped.
  WebDAVClient trimmedOnly(Json{{"endpoint", "http://h.test"}, {"baseDir", "base"}});
  EXPECT_EQ(trimmedOnly.buildUri("/x/y/", true), "http://h.test/x/y");

  // An unknown preset and a blank endpoint both count as no address at all, and the message lists
  // the keys that could supply one.
  EXPECT_EQ(missingMessage(Json{{"preset", "other"}}), "Missing config: endpoint/baseUrl/url");
  EXPECT_EQ(missingMessage(Json{{"endpoint", "  "}}), "Missing config: endpoint/baseUrl/url");
}

TEST(WebDAVAddressing, AuthorizationFromTokenOrCredentials) {
  struct Case {
    const char* name;
    Json config;
    std::optional<std::string> header;
  };
  // "ü" goes into the Basic text as its two UTF-8 bytes C3 BC, and the colon inside the password
  // "p:w" stays as it is. A user name alone yields no header rather than one with an empty
  // password.
  const Case cases[] = {
      {"a token wins over credentials", {{"accessToken", "tok"}, {"username", "u"}, {"password", "p"}}, "Bearer tok"},
      {"the token's aliases", {{"bearerToken", "b"}}, "Bearer b"},
      {"Basic of user and password", {{"user", "ü"}, {"appPassword", "p:w"}},
       "Basic " + base64Encode(std::string_view("\xC3\xBC:p:w"))},
      {"a user name without password", {{"username", "u"}}, std::nullopt},
      {"a blank token falls back to Basic", {{"token", " "}, {"username", "u"}, {"password", "p"}},
       "Basic " + base64Encode(std::string_view("u:p"))},
      {"nothing", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers = WebDAVClient::authHeaders(readDriveOptions(c.config, webDavConfigKeys()));
    EXPECT_EQ(headers.get("authorization"), c.header);
    // Rules out a second header next to the authorization, and a header of another name where none
    // is expected.
    EXPECT_LE(headers.size(), 1u);
  }
}

// A recording WebDAV stand-in that keeps a tree of collections as a strict
// server does: a PUT or MKCOL below a missing collection is refused (409, or
// 404 as some servers answer), a MKCOL of an existing one is 405, a DELETE
// removes a collection with what is below it, and GET of "/missing" is 404.
class RecordingDav {
 public:
  RecordingDav()
      : server_([this](const test::LoopbackRequest& req) {
          // Held for the whole answer, because the handler reads and changes the same collections,
          // refusals and status that the setters below change from the test.
          std::lock_guard lock(mu_);
          const std::string path = req.path();
          const std::string parent = path.substr(0, path.rfind('/'));
          // Looked up before anything else, so a refused MKCOL adds no collection. The key is
          // method, blank and path, as in "MKCOL /dav/a", and an entry stays in force for every
          // later request that matches it.
          if (auto it = refusals_.find(req.method + " " + path); it != refusals_.end())
            return test::LoopbackResponse::text("", it->second);
          if (req.method == "MKCOL") {
            if (collections_.count(path)) return test::LoopbackResponse::text("", 405);
            if (!collections_.count(parent)) return test::LoopbackResponse::text("", missingParent_);
            collections_.insert(path);
            return test::LoopbackResponse::text("", 201);
          }
          if (req.method == "PUT") {
            // Only the parent is checked: the body is not kept, and a repeated PUT gets 201 again.
            if (!collections_.count(parent)) return test::LoopbackResponse::text("", missingParent_);
            return test::LoopbackResponse::text("", 201);
          }
          if (req.method == "DELETE") {
            // erase returns the next element, which keeps the iterator valid while entries go. The
            // "/" in the prefix limits the removal to what is really below: deleting /dav/a/b
            // leaves /dav/a/b%20c alone.
            for (auto it = collections_.begin(); it != collections_.end();)
              it = (*it == path || it->starts_with(path + "/")) ? collections_.erase(it) : std::next(it);
            return test::LoopbackResponse::text("", 204);
          }
          if (path.find("missing") != std::string::npos) return test::LoopbackResponse::text("no", 404);
          return test::LoopbackResponse::text("{\"a\":1}");
        }) {}
  void refuse(std::string line, int status) {
    std::lock_guard lock(mu_);
    refusals_[std::move(line)] = status;
  }
  void addCollection(std::string path) {
    std::lock_guard lock(mu_);
    collections_.insert(std::move(path));
  }
  void removeCollection(const std::string& path) {
    std::lock_guard lock(mu_);
    collections_.erase(path);
  }
  void answerMissingParentWith(int status) {
    std::lock_guard lock(mu_);
    missingParent_ = status;
  }
  Json config() const { return {{"endpoint", server_.url("/dav/")}, {"username", "u"}, {"password", "p"}}; }
  // "<METHOD> <target>" of every request since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    server_.clearRequests();
    return out;
  }
  std::vector<test::LoopbackRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  // Paths are kept percent-encoded and without a trailing slash. "/dav" is the folder of the
  // endpoint itself; once it is removed, every write at the top finds its parent missing.
  std::set<std::string> collections_ = {"/dav"};
  std::map<std::string, int> refusals_;
  int missingParent_ = 409;
  // Declared last, so the state its handler uses exists before the server starts and outlives it
  // at destruction.
  test::LoopbackHttpServer server_;
};

class WebDAVRequestTest : public test::AppTest {};

using Lines = std::vector<std::string>;

// PUT first; the folders only when the server says the parent is missing,
// walking up until a MKCOL succeeds and down again; what the run learnt
// spares the next writes their probes (each write on a client of its own, as
// the channel makes them).
TEST_F(WebDAVRequestTest, WritesPutFirstAndMakeOnlyTheMissingFolders) {
  // Both statuses must lead to the same requests, so a client that took only 409 for a missing
  // parent would fail the second pass.
  for (int missingParent : {409, 404}) {
    SCOPED_TRACE(missingParent);
    RecordingDav dav;
    dav.answerMissingParentWith(missingParent);
    dav.addCollection("/dav/old");
    test::TempDir dir;
    const std::string local = (dir.path() / "f.bin").string();
    std::ofstream(local, std::ios::binary) << "file content";
    // Lives for one pass of the loop: all steps share what it has learnt, and the pass with 404
    // starts again from nothing.
    ChannelRunScope run;
    auto client = [&] { return std::make_unique<WebDAVClient>(dav.config()); };
    struct Step {
      const char* what;
      std::function<Task<void>(WebDAVClient&)> write;
      Lines expected;
    };
    // The steps build on each other and must keep their order. In the first, the PUT and the MKCOL
    // of a/b fail because a is missing; the MKCOL of a succeeds, then a/b and the PUT are sent
    // again. In the third, this run made a itself, so "b c" below it must be missing and the
    // probing PUT is skipped. "old" was there before, so its content is unknown and the PUT goes
    // first.
    const Step steps[] = {
        {"a first file into a fresh tree",
         [](WebDAVClient& c) -> Task<void> { co_await c.putObject("a/b/c.json", bytesOfText("bytes")); },
         {"PUT /dav/a/b/c.json", "MKCOL /dav/a/b", "MKCOL /dav/a", "MKCOL /dav/a/b", "PUT /dav/a/b/c.json"}},
        {"a second file in the same folder",
         [](WebDAVClient& c) -> Task<void> { co_await c.putObject("a/b/d.json", bytesOfText("more")); },
         {"PUT /dav/a/b/d.json"}},
        {"a new folder below one this run made: known to be missing",
         [&local](WebDAVClient& c) -> Task<void> { co_await c.putFile(local, "a/b c/d/e.bin"); },
         {"MKCOL /dav/a/b%20c", "MKCOL /dav/a/b%20c/d", "PUT /dav/a/b%20c/d/e.bin"}},
        {"a file at the top", [](WebDAVClient& c) -> Task<void> { co_await c.putObject("top.json", bytesOfText("top")); },
         {"PUT /dav/top.json"}},
        {"a new folder in a folder that was there before the run",
         [](WebDAVClient& c) -> Task<void> { co_await c.putObject("old/new/x.json", bytesOfText("x")); },
         {"PUT /dav/old/new/x.json", "MKCOL /dav/old/new", "PUT /dav/old/new/x.json"}},
        {"a deleted folder is made again",
         [](WebDAVClient& c) -> Task<void> {
           // After the DELETE the run knows that a/b is gone but a is still there, so one MKCOL
           // comes before the PUT. The folder "a/b c" survives, and the check after the loop needs
           // it.
           co_await c.removeDir("a/b");
           co_await c.putObject("a/b/c.json", bytesOfText("again"));
         },
         {"DELETE /dav/a/b", "MKCOL /dav/a/b", "PUT /dav/a/b/c.json"}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      auto c = client();
      test::run([&]() -> Task<void> { co_await step.write(*c); });
      EXPECT_EQ(dav.take(), step.expected);
    }
    // A folder removed behind the run's back: the PUT says so, the folder is
    // made again.
    dav.removeCollection("/dav/a/b%20c/d");
    // The run still takes the folder for present, so the PUT goes first, and its refusal has to
    // outweigh what was learnt. One MKCOL is enough, as "a/b c" above it still exists.
    auto c = client();
    test::run([&]() -> Task<void> { co_await c->putObject("a/b c/d/y.json", bytesOfText("y")); });
    EXPECT_EQ(dav.take(), (Lines{"PUT /dav/a/b%20c/d/y.json", "MKCOL /dav/a/b%20c/d", "PUT /dav/a/b%20c/d/y.json"}));

    const auto requests = dav.requests();
    for (const auto& r : requests)
      EXPECT_EQ(r.header("authorization"), "Basic " + base64Encode(std::string_view("u:p"))) << r.target;
  }
}

TEST_F(WebDAVRequestTest, BodiesAndHeadersOfBothWrites) {
  RecordingDav dav;
  dav.addCollection("/dav/a");
  test::TempDir dir;
  const std::string local = (dir.path() / "f.bin").string();
  std::ofstream(local, std::ios::binary) << "file content";
  WebDAVClient client(dav.config());
  test::run([&]() -> Task<void> {
    co_await client.putObject("a/c.json", bytesOfText("bytes"));
    co_await client.putFile(local, "a/b/d.bin");
  });
  // Copied before take(), which clears the server's record.
  const auto requests = dav.requests();
  EXPECT_EQ(dav.take(), (Lines{"PUT /dav/a/c.json", "PUT /dav/a/b/d.bin", "MKCOL /dav/a/b", "PUT /dav/a/b/d.bin"}));
  // Stops the test here if the count differs, since the checks below index the requests directly.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "bytes");
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  // This is the second PUT of the file, after the first one was refused: the content has to be
  // sent again in full, from its first byte. "file content" is 12 bytes long.
  EXPECT_EQ(requests[3].body, "file content");
  EXPECT_EQ(requests[3].header("content-length"), "12");
  EXPECT_EQ(requests[3].header("content-type"), "application/octet-stream");
}

// Outside a run a client learns only for itself: the next client probes again.
TEST_F(WebDAVRequestTest, OutsideARunEachClientLearnsForItself) {
  RecordingDav dav;
  dav.addCollection("/dav/a");
  test::run([&]() -> Task<void> {
    WebDAVClient first(dav.config());
    co_await first.putObject("a/b/1.json", bytesOfText("1"));
    // The same client made a/b just before, so it knows that c is missing and sends the MKCOL
    // without a probing PUT.
    co_await first.putObject("a/b/c/2.json", bytesOfText("2"));
    WebDAVClient second(dav.config());
    // This client has seen none of that: its PUT is refused first, and then the MKCOL of d
    // succeeds at once because c exists.
    co_await second.putObject("a/b/c/d/3.json", bytesOfText("3"));
  });
  EXPECT_EQ(dav.take(), (Lines{"PUT /dav/a/b/1.json", "MKCOL /dav/a/b", "PUT /dav/a/b/1.json",
                              "MKCOL /dav/a/b/c", "PUT /dav/a/b/c/2.json",
                              "PUT /dav/a/b/c/d/3.json", "MKCOL /dav/a/b/c/d", "PUT /dav/a/b/c/d/3.json"}));
}

TEST_F(WebDAVRequestTest, AFolderThatCannotBeMadeFailsTheWrite) {
  struct Case {
    const char* what;
    std::function<void(RecordingDav&)> setUp;
    int status;
    Lines lines;
  };
  // The caller gets the status of the request that ended the attempt: 403 from the refused MKCOL,
  // 409 when even the topmost folder finds no parent. The walk up stops below the base address, so
  // no "MKCOL /dav" is sent, and without the folders the PUT is not repeated.
  const Case cases[] = {
      {"a MKCOL refused", [](RecordingDav& d) { d.refuse("MKCOL /dav/a", 403); }, 403,
       {"PUT /dav/a/b/c.json", "MKCOL /dav/a/b", "MKCOL /dav/a"}},
      {"the base address is missing", [](RecordingDav& d) { d.removeCollection("/dav"); }, 409,
       {"PUT /dav/a/b/c.json", "MKCOL /dav/a/b", "MKCOL /dav/a"}},
      {"the PUT refused again after the folders were made",
       [](RecordingDav& d) {
         d.addCollection("/dav/a");
         // The refusal stays in force, so the second PUT fails as well although a/b now exists.
         // Its 409 goes to the caller instead of starting another round of folders.
         d.refuse("PUT /dav/a/b/c.json", 409);
       },
       409, {"PUT /dav/a/b/c.json", "MKCOL /dav/a/b", "PUT /dav/a/b/c.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDav dav;
    c.setUp(dav);
    WebDAVClient client(dav.config());
    // Stays 0 if the write does not throw, which matches none of the expected statuses.
    int status = 0;
    test::run([&]() -> Task<void> {
      try {
        co_await client.putObject("a/b/c.json", bytesOfText("bytes"));
      } catch (const HttpError& e) {
        status = e.statusCode();
      }
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(dav.take(), c.lines);
  }
}

TEST_F(WebDAVRequestTest, ReadsAndDeletesTreat404AsNothing) {
  RecordingDav dav;
  WebDAVClient client(dav.config());
  test::run([&]() -> Task<void> {
    std::optional<Bytes> missing = co_await client.getObject("missing.json", ChannelResponseType::bytes);
    // A missing file is an empty optional, not an HttpError.
    EXPECT_EQ(missing, std::nullopt);
    std::optional<Bytes> present = co_await client.getObject("x.json", std::nullopt);
    EXPECT_EQ(test::textOf(present), "{\"a\":1}");
    co_await client.delObject("missing/x.json");
    // The slashes around the folder name are dropped, so the DELETE goes to /dav/dir.
    co_await client.removeDir("/dir/");
  });
  EXPECT_EQ(dav.take(), (std::vector<std::string>{"GET /dav/missing.json", "GET /dav/x.json",
                                                   "DELETE /dav/missing/x.json", "DELETE /dav/dir"}));
}

// Several ranges of a file in one GET, whatever form of reply the server
// chooses: the ranges as multipart/byteranges (Apache, rclone), one range
// that covers them, only the first (the others are then asked for alone),
// the whole file, or 416 when none begins inside the file; 404 is no file.
TEST_F(WebDAVRequestTest, SeveralRangesAreAskedForInOneGet) {
  const std::string content = "0123456789abcdefghij";
  // The second part holds 5 bytes although 6 are asked for: the content has 20 bytes, so the last
  // one is at position 19.
  const std::string multipart =
      "\r\n--sep\r\nContent-Range: bytes 0-3/20\r\n\r\n0123\r\n"
      "--sep\r\nContent-Range: bytes 15-19/20\r\n\r\nfghij\r\n--sep--\r\n";
  struct Case {
    const char* name;
    test::LoopbackResponse reply;
    Lines ranges;  // the Range header of each GET
    std::optional<std::vector<std::string>> got;
  };
  auto with = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                 std::string type = "application/octet-stream") {
    test::LoopbackResponse r = test::LoopbackResponse::text(std::move(body), status, std::move(type));
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  };
  const std::vector<std::string> both = {"0123", "fghij"};
  // Only the reply that leaves out the second range costs another GET, for that range alone. A
  // covering range or the whole file is cut locally: bytes 0 to 3 give "0123" and bytes 15 to 19
  // "fghij". A 416 yields empty ranges, because the file exists but is too short, while a 404
  // yields no list at all.
  const Case cases[] = {
      {"multipart", with(206, multipart, {}, "multipart/byteranges; boundary=sep"), {"bytes=0-3,15-20"}, both},
      {"one range that covers both", with(206, content, {{"Content-Range", "bytes 0-19/20"}}), {"bytes=0-3,15-20"}, both},
      {"only the first", with(206, "0123", {{"Content-Range", "bytes 0-3/20"}}), {"bytes=0-3,15-20", "bytes=15-20"},
       both},
      {"the whole file", with(200, content, {}), {"bytes=0-3,15-20"}, both},
      {"none inside the file", with(416, "", {{"Content-Range", "bytes */0"}}), {"bytes=0-3,15-20"},
       std::vector<std::string>{"", ""}},
      {"no file", with(404, "", {}), {"bytes=0-3,15-20"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> first = true;
    test::LoopbackHttpServer server([&](const test::LoopbackRequest& req) {
      // The prepared reply is given once; a follow-up GET is answered from the content according
      // to its own Range header, as a normal server would.
      if (first.exchange(false)) return c.reply;
      return test::LoopbackResponse::download(req, content);
    });
    WebDAVClient client(Json{{"endpoint", server.url("/dav")}});
    auto got = test::run([&]() -> Task<std::optional<std::vector<Bytes>>> {
      std::string path = "a/f.bin";
      // Each entry is an offset and a length, while the header names first and last byte: {15, 6}
      // becomes 15-20. The entry of length 0 has no such form, so it must not appear in the
      // header, yet it keeps its place in the result.
      std::vector<ByteRange> asked = {{0, 4}, {15, 6}, {7, 0}};
      auto reading = client.getObjectRanges(std::move(path), std::move(asked));
      auto out = co_await std::move(reading);
      co_return out;
    });
    Lines ranges;
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.method + " " + r.target, "GET /dav/a/f.bin");
      // A GET without a Range header is recorded as "(none)" and so fails the comparison instead
      // of going unnoticed.
      ranges.push_back(r.header("Range").value_or("(none)"));
    }
    EXPECT_EQ(ranges, c.ranges);
    // Stays optional so that "no file" and a list of empty ranges remain different results.
    std::optional<std::vector<std::string>> texts;
    if (got) {
      texts.emplace();
      for (const Bytes& range : *got) texts->push_back(textOfBytes(range));
    }
    std::optional<std::vector<std::string>> expected = c.got;
    if (expected) expected->push_back("");  // the range of no bytes
    EXPECT_EQ(texts, expected);
  }
}

}  // namespace
}  // namespace vellari
