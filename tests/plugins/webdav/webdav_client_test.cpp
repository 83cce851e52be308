// The WebDAV client's addresses, authorization and request sequence, against
// a loopback peer that records what it is sent. The real servers' rules are
// checked by the conformance suite against Apache and rclone
// (webdav_conformance_test.cpp).
#include "plugins/webdav/webdav_channel.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"
#include "utils/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace vellari {
namespace {

std::string missingMessage(const WebDAVClient& client) {
  try {
    client.endpoint();
  } catch (const ConfigStateError& e) {
    return e.message();
  }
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
  WebDAVClient trimmedOnly(Json{{"endpoint", "http://h.test"}, {"baseDir", "base"}});
  EXPECT_EQ(trimmedOnly.buildUri("/x/y/", true), "http://h.test/x/y");

  EXPECT_EQ(missingMessage(WebDAVClient(Json{{"preset", "other"}})), "Missing config: endpoint/baseUrl/url");
  EXPECT_EQ(missingMessage(WebDAVClient(Json{{"endpoint", "  "}})), "Missing config: endpoint/baseUrl/url");
}

TEST(WebDAVAddressing, AuthorizationFromTokenOrCredentials) {
  struct Case {
    const char* name;
    Json config;
    std::optional<std::string> header;
  };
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
    HttpHeaders headers = WebDAVClient(c.config).authHeaders();
    EXPECT_EQ(headers.get("authorization"), c.header);
    EXPECT_LE(headers.size(), 1u);
  }
}

// A recording WebDAV stand-in: MKCOL answers from a table, GET of "/missing"
// is 404, everything else is 201.
class RecordingDav {
 public:
  RecordingDav()
      : server_([this](const test::LoopbackRequest& req) {
          std::lock_guard lock(mu_);
          if (req.method == "MKCOL") {
            auto it = mkcolStatus_.find(req.path());
            return test::LoopbackResponse::text("", it == mkcolStatus_.end() ? 201 : it->second);
          }
          if (req.path().find("missing") != std::string::npos) return test::LoopbackResponse::text("no", 404);
          if (req.method == "GET") return test::LoopbackResponse::text("{\"a\":1}");
          return test::LoopbackResponse::text("", 201);
        }) {}
  void mkcolAnswers(std::string path, int status) {
    std::lock_guard lock(mu_);
    mkcolStatus_[std::move(path)] = status;
  }
  Json config() const { return {{"endpoint", server_.url("/dav/")}, {"username", "u"}, {"password", "p"}}; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<test::LoopbackRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, int> mkcolStatus_;
  test::LoopbackHttpServer server_;
};

class WebDAVRequestTest : public test::AppTest {};

TEST_F(WebDAVRequestTest, WritesCreateEveryAncestorFirst) {
  RecordingDav dav;
  dav.mkcolAnswers("/dav/a", 405);  // exists already
  test::TempDir dir;
  const std::string local = (dir.path() / "f.bin").string();
  std::ofstream(local, std::ios::binary) << "file content";
  WebDAVClient client(dav.config());
  test::run([&]() -> Task<void> {
    co_await client.putObject("bytes", "a/b/c.json");
    co_await client.putObject("top", "top.json");
    co_await client.putFile(local, "a/b c/d.bin");
  });
  EXPECT_EQ(dav.lines(), (std::vector<std::string>{"MKCOL /dav/a", "MKCOL /dav/a/b", "PUT /dav/a/b/c.json",
                                                   "PUT /dav/top.json", "MKCOL /dav/a", "MKCOL /dav/a/b%20c",
                                                   "PUT /dav/a/b%20c/d.bin"}));
  const auto requests = dav.requests();
  for (const auto& r : requests)
    EXPECT_EQ(r.header("authorization"), "Basic " + base64Encode(std::string_view("u:p"))) << r.target;
  EXPECT_EQ(requests[2].body, "bytes");
  EXPECT_EQ(requests[2].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[6].body, "file content");
  EXPECT_EQ(requests[6].header("content-length"), "12");
  EXPECT_EQ(requests[6].header("content-type"), "application/octet-stream");
}

TEST_F(WebDAVRequestTest, AnAncestorThatCannotBeMadeFailsTheWriteBeforeTheUpload) {
  RecordingDav dav;
  dav.mkcolAnswers("/dav/a/b", 409);
  WebDAVClient client(dav.config());
  int status = 0;
  test::run([&]() -> Task<void> {
    try {
      co_await client.putObject("bytes", "a/b/c.json");
    } catch (const HttpError& e) {
      status = e.statusCode();
    }
  });
  EXPECT_EQ(status, 409);
  EXPECT_EQ(dav.lines(), (std::vector<std::string>{"MKCOL /dav/a", "MKCOL /dav/a/b"}));
}

TEST_F(WebDAVRequestTest, ReadsAndDeletesTreat404AsNothing) {
  RecordingDav dav;
  WebDAVClient client(dav.config());
  test::run([&]() -> Task<void> {
    auto missing = co_await client.getObject("missing.json", ChannelResponseType::bytes);
    EXPECT_EQ(missing, std::nullopt);
    auto present = co_await client.getObject("x.json", std::nullopt);
    EXPECT_EQ(present, "{\"a\":1}");
    co_await client.delObject("missing/x.json");
    co_await client.removeDir("/dir/");
  });
  EXPECT_EQ(dav.lines(), (std::vector<std::string>{"GET /dav/missing.json", "GET /dav/x.json",
                                                   "DELETE /dav/missing/x.json", "DELETE /dav/dir"}));
}

}  // namespace
}  // namespace vellari
