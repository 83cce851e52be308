// The drive client base: configuration under aliases, paths, and requests
// checked against the allowed statuses, against loopback peers.
#include "plugins/cloud_drive/cloud_drive.h"
#include "support/loopback_http_server.h"
#include "support/channels/provider_http_faults.h"
#include "support/channels/fake_noop_drive_client.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vellari {
namespace {

// Two names fill one field, and their order is their rank: "baseDir" is tried before "rootPath".
// The table is static, so the returned reference stays valid after the call.
const ConfigTable<DriveOptions>& baseKeys() {
  static const ConfigTable<DriveOptions> table = {{{"baseDir", "rootPath"}, &DriveOptions::baseDir}};
  return table;
}

// The base with the drive operations left out.
class BareDriveClient : public test::FakeNoopDriveClient<PathCloudDriveClient> {
 public:
  // The base folder is read from the configuration once, at construction. The default empty object
  // leaves it empty, which suits the request tests, as they pass full addresses.
  explicit BareDriveClient(const Json& config = Json::object())
      : FakeNoopDriveClient(readDriveOptions(config, baseKeys())) {}
};

// The drives read their configuration as this reader does.
std::string missingMessage(const ConfigReader& client, const std::vector<std::string>& keys) {
  // A read that succeeds falls through to the marker text at the end, so callers can compare
  // success and failure with the same EXPECT_EQ. Exceptions of other types are not caught and fail
  // the test.
  try {
    client.readRequiredString(keys);
  } catch (const ConfigStateError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(PathCloudDriveConfig, AliasesBlankValuesAndTextForms) {
  const Json config{{"baseUrl", "  "},
                    {"url", " https://dav.test "},
                    {"port", 5},
                    {"flag", "TRUE"},
                    {"off", "no"},
                    {"nothing", nullptr}};
  const ConfigReader client(config, kDriveMissingConfig);
  // "endpoint" is absent and "baseUrl" holds only spaces, so both are passed over; "url" is the
  // first usable value and comes back trimmed.
  EXPECT_EQ(client.readOptionalString({"endpoint", "baseUrl", "url"}), "https://dav.test");
  // A JSON number is accepted where text is asked for: 5 is returned as "5".
  EXPECT_EQ(client.readOptionalString({"port"}), "5");
  // Null and blank both count as absent, and the result is no value rather than an empty string.
  EXPECT_EQ(client.readOptionalString({"nothing", "baseUrl"}), std::nullopt);
  // Case does not matter for "TRUE". Here and in the next check the fallback is the opposite of
  // the expected result, so the fallback alone cannot make either pass.
  EXPECT_TRUE(client.readBool({"flag"}, false));
  EXPECT_FALSE(client.readBool({"off"}, true));
  EXPECT_TRUE(client.readBool({"absent"}, true));
  // The message lists the spellings in the order given, joined by a slash.
  EXPECT_EQ(missingMessage(client, {"domainId", "domain_id"}), "Missing config: domainId/domain_id");
  EXPECT_EQ(missingMessage(client, {"url"}), "(no failure)");
}

TEST(PathCloudDrivePaths, TrimSlashesAndSegments) {
  struct Case {
    const char* text;
    std::string trimmed;
    std::vector<std::string> segments;
  };
  // Trimming removes blanks and slashes from the two ends only, so "a//b/" keeps its inner double
  // slash, while splitting drops the empty piece between them. In the last row the blank before
  // the inner slash survives as part of the segment "a b ", because segments are not trimmed one
  // by one.
  const Case cases[] = {
      {"a//b/", "a//b", {"a", "b"}},
      {"///", "", {}},
      {"", "", {}},
      {"  /sync/x.json/  ", "sync/x.json", {"sync", "x.json"}},
      {" a b /c", "a b /c", {"a b ", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PathCloudDriveClient::trimSlashes(c.text), c.trimmed);
    EXPECT_EQ(PathCloudDriveClient::pathSegments(c.text), c.segments);
  }
}

TEST(PathCloudDrivePaths, NormalizePathUnderTheBaseFolder) {
  struct Case {
    Json config;
    std::string path;
    std::string normalized;
  };
  // The rows fix how base and path are joined. The result has no slash at either end, an empty
  // path gives the base alone, and a base of "/" trims to nothing and adds no leading slash. A
  // blank "baseDir" gives way to "rootPath", but a filled one wins over it.
  const Case cases[] = {
      {{{"baseDir", "/sync/"}}, "/vellari/DATA/u1/x.json", "sync/vellari/DATA/u1/x.json"},
      {Json::object(), "/vellari/DATA/u1/x.json", "vellari/DATA/u1/x.json"},
      {{{"baseDir", "sync"}}, "", "sync"},
      {{{"baseDir", "  "}, {"rootPath", "/root/"}}, "a", "root/a"},
      {{{"baseDir", "b"}, {"rootPath", "r"}}, "a", "b/a"},
      {{{"baseDir", "/"}}, "a/", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump() + " " + c.path);
    // Each row needs its own client, since the base folder cannot come from a configuration read
    // by an earlier one.
    EXPECT_EQ(BareDriveClient(c.config).normalizePath(c.path), c.normalized);
  }
}

TEST(PathCloudDrivePaths, SegmentsAreEncodedAsUriComponents) {
  // Outer slashes and the empty segment disappear. A space becomes %20 and not "+", and a literal
  // "+" is escaped as %2B.
  EXPECT_EQ(PathCloudDriveClient::encodePathSegments("/a b//c+d/"), "a%20b/c%2Bd");
  // The marks in the first segment are those that URI component encoding leaves as they are. In
  // the second, "#", "?", "%" and "&" would otherwise change the meaning of the address.
  EXPECT_EQ(PathCloudDriveClient::encodePathSegments("x!*'()-_.~/y#?%&="), "x!*'()-_.~/y%23%3F%25%26%3D");
  // Escapes are made per UTF-8 byte: two for "ä" and three for "€".
  EXPECT_EQ(PathCloudDriveClient::encodePathSegments("ä/€"), "%C3%A4/%E2%82%AC");
  // A single component has its slash escaped, whereas encodePathSegments treats a slash as a
  // separator.
  EXPECT_EQ(PathCloudDriveClient::encodeUriComponent("a/b"), "a%2Fb");
  EXPECT_EQ(PathCloudDriveClient::encodePathSegments(""), "");
}

class PathCloudDriveRequestTest : public test::AppTest {};

TEST_F(PathCloudDriveRequestTest, StatusesAreCheckedAgainstTheAllowedOnes) {
  // Any path not named here gets 403, including "/elsewhere", so a redirect followed by mistake
  // would show up as a different status and an additional request.
  test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
    if (req.path() == "/missing") return test::LoopbackResponse::text("gone", 404);
    if (req.path() == "/moved") return test::LoopbackResponse::redirect(302, "/elsewhere");
    if (req.path() == "/json") return test::LoopbackResponse::json(R"({"a":1})");
    return test::LoopbackResponse::text("refused", 403);
  });
  BareDriveClient client;
  test::run([&]() -> Task<void> {
    DriveRequest allow404;
    // A listed status is handed back as a normal reply. The same address is requested again below
    // without this list and then throws.
    allow404.allowedStatusCodes = {404};
    HttpResponse missing = co_await client.checkedRequest("GET", server.url("/missing"), allow404);
    EXPECT_EQ(missing.statusCode, 404);

    // Only GET and HEAD follow a redirect; a write hands the 3xx back.
    DriveRequest put;
    put.body = std::make_shared<const std::string>("x");
    HttpResponse moved = co_await client.checkedRequest("PUT", server.url("/moved"), put);
    EXPECT_EQ(moved.statusCode, 302);

    HttpResponse json = co_await client.checkedRequest("GET", server.url("/json"));
    EXPECT_EQ(json.data, Json({{"a", 1}}));

    // Stays 0 if nothing is thrown, which makes the comparison after the catch fail.
    int refused = 0;
    try {
      co_await client.checkedRequest("GET", server.url("/missing"));
    } catch (const HttpError& e) {
      refused = e.statusCode();
      EXPECT_EQ(e.kind(), HttpErrorKind::status);
    }
    EXPECT_EQ(refused, 404);
  });
  // The four are GET /missing, PUT /moved, GET /json and GET /missing again. Fatal, because index
  // 1 is read next.
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[1].method, "PUT");
  EXPECT_EQ(server.requests()[1].body, "x");
}

TEST_F(PathCloudDriveRequestTest, AReplyWithoutStatusFailsAs500) {
  test::LoopbackHttpServer server([](const test::LoopbackRequest&) { return test::LoopbackResponse::text("ok"); });
  // Must stay in scope while the request runs. The server itself answers "ok", so the 500 expected
  // below stems from the replaced status.
  test::ProviderHttpFaults faults;
  faults.answerStatus(1, 0);
  BareDriveClient client;
  int status = 0;
  test::run([&]() -> Task<void> {
    try {
      co_await client.checkedRequest("GET", server.url("/x"));
    } catch (const HttpError& e) {
      status = e.statusCode();
    }
  });
  EXPECT_EQ(status, 500);
}

TEST_F(PathCloudDriveRequestTest, AnAddressThatIsNotHttpIsRefusedWithoutEchoingIt) {
  BareDriveClient client;
  std::string message;
  test::run([&]() -> Task<void> {
    try {
      // The refusal is a std::invalid_argument and not an HttpError, since there is no reply to
      // take a status from. The query holds a marker that the message must not repeat.
      co_await client.checkedRequest("GET", "ftp://host/secret-path?token=s3cr3t");
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
  });
  // Shows that the exception was thrown at all; an empty message would pass the search below
  // without proving anything.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
}

// A download link that redirects to another host (OneDrive's content
// address, Baidu's dlink): the file is the last hop's body, and the drive's
// credentials do not travel to the other host.
TEST_F(PathCloudDriveRequestTest, DownloadsFollowRedirectsWithoutCarryingCredentialsElsewhere) {
  test::LoopbackHttpServer content([](const test::LoopbackRequest& req) {
    // The body names the requested path, so the caller's result tells which hop it came from.
    return test::LoopbackResponse::text("file bytes of " + req.path(), 200, "application/octet-stream");
  });
  // The two servers listen on different ports, so this address is another origin even when both
  // run on the same machine.
  const std::string elsewhere = "http://localhost:" + std::to_string(content.port());
  // The handler reads `elsewhere` by reference, so that string has to be declared before this
  // server and outlive it.
  test::LoopbackHttpServer api([&](const test::LoopbackRequest& req) {
    if (req.path() == "/same") return test::LoopbackResponse::redirect(307, "/final");
    if (req.path() == "/final") return test::LoopbackResponse::text("same-origin bytes");
    return test::LoopbackResponse::redirect(302, elsewhere + "/blob/1");
  });
  BareDriveClient client;
  std::string otherHost, sameHost;
  test::run([&]() -> Task<void> {
    DriveRequest get;
    get.headers.add("authorization", "Bearer drive-token");
    get.responseType = ResponseType::bytes;
    HttpResponse far = co_await client.checkedRequest("GET", api.url("/content"), get);
    otherHost = far.body;
    HttpResponse near = co_await client.checkedRequest("GET", api.url("/same"), get);
    sameHost = near.body;
  });
  EXPECT_EQ(otherHost, "file bytes of /blob/1");
  EXPECT_EQ(sameHost, "same-origin bytes");
  ASSERT_EQ(content.requests().size(), 1u);
  EXPECT_FALSE(content.requests()[0].hasHeader("authorization"));
  // The three are /content, /same and /final; the hop to /blob/1 went to the other server. The
  // last one stays on the same origin and therefore still carries the token.
  ASSERT_EQ(api.requests().size(), 3u);
  EXPECT_EQ(api.requests()[2].path(), "/final");
  EXPECT_EQ(api.requests()[2].header("authorization"), "Bearer drive-token");
}

}  // namespace
}  // namespace vellari
