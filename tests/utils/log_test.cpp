#include "utils/log.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <regex>

namespace vellari {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LogTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    initLoger();
  }
  test::FakeCrashReporter& crash() { return *test::fakePlatform().crashReporter; }
};

const char* kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

TEST_F(LogTest, EveryLevelPrintsOneGreenInfoLine) {
  testing::internal::CaptureStdout();
  loger().info("hello");
  loger().warning("careful");
  loger().debug("detail");
  loger().log(LogLevel::error, "bad");
  std::string out = testing::internal::GetCapturedStdout();
  std::string line = std::string(R"(\x1b\[32m\[INFO\]\x1b\[0m )") + kStamp + ": ";
  std::regex expected(line + "hello\n" + line + "careful\n" + line + "detail\n" + line + "bad\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  EXPECT_TRUE(crash().events().empty());
}

TEST_F(LogTest, RequestPrintsAMagentaLineWithTheIndentedMap) {
  Json summary = Json::object();
  summary["uri"] = "https://api.example.com/api/user/info";
  summary["method"] = "GET";
  summary["status"] = 200;
  summary["code"] = 0;
  summary["message"] = "ok";
  summary["silence"] = false;
  summary["useOrigin"] = false;
  testing::internal::CaptureStdout();
  loger().request(summary);
  std::string out = testing::internal::GetCapturedStdout();
  std::regex expected(std::string(R"(\x1b\[35m\[Request\]\x1b\[0m )") + kStamp + " ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, expected)) << out;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(out.substr(m.length(0)),
            "{\n  \"uri\": \"https://api.example.com/api/user/info\",\n  \"method\": \"GET\",\n"
            "  \"status\": 200,\n  \"code\": 0,\n  \"message\": \"ok\",\n  \"silence\": false,\n"
            "  \"useOrigin\": false\n}\n");
}

TEST_F(LogTest, ErrorPrintsNothingAndReportsWhatIsReportable) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool reported;
    const char* type;
  };
  const Case cases[] = {
      {"not configured", std::make_exception_ptr(AppException("sync_channel_notConfigured")), false, ""},
      {"expired token", std::make_exception_ptr(AppException("1003", "expired")), false, ""},
      {"cancelled auth",
       std::make_exception_ptr(platform::PlatformError("CANCELED", "User canceled authentication")), false, ""},
      {"remote failure", std::make_exception_ptr(AppException("sync_remote_service_err", "boom")), true,
       "AppException"},
      {"other cancel", std::make_exception_ptr(platform::PlatformError("CANCELED", "timed out")), true,
       "PlatformException"},
      {"plain error", std::make_exception_ptr(std::runtime_error("disk full")), true, "Exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = crash().events().size();
    testing::internal::CaptureStdout();
    loger().error("while syncing", c.error, "#0 main");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto events = crash().events();
    ASSERT_EQ(events.size(), before + (c.reported ? 1 : 0));
    if (!c.reported) continue;
    const auto& ev = events.back();
    EXPECT_EQ(ev.kind, "exception");
    EXPECT_EQ(ev.level, "error");
    EXPECT_EQ(ev.exceptionType, c.type);
    EXPECT_EQ(ev.stackTrace, "#0 main");
    EXPECT_THAT(ev.message, Not(HasSubstr("while syncing")));  // the error goes, not the message
  }
  EXPECT_EQ(crash().events()[0].message, "AppException: [sync_remote_service_err] boom");
  EXPECT_EQ(crash().events()[1].message, "PlatformException(CANCELED, timed out)");
  EXPECT_EQ(crash().events()[2].message, "disk full");
}

TEST_F(LogTest, ErrorWithoutAnErrorSendsTheMessageAtLevelError) {
  loger().error("sync state init failed");
  auto events = crash().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "message");
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, "sync state init failed");
}

TEST_F(LogTest, CrashReportingFailuresAreSwallowed) {
  crash().throwOnCapture = true;
  EXPECT_NO_THROW(loger().error("x"));
  EXPECT_NO_THROW(loger().error("x", std::make_exception_ptr(std::runtime_error("y"))));
  EXPECT_NO_THROW(loger().sentryMessage(Json::object(), {}, LogLevel::error, {}));
}

TEST_F(LogTest, SentryMessageCarriesTagsDiagnosticsAndFingerprint) {
  Json diagnostics = Json::object();
  diagnostics["url"] = "http://127.0.0.1:5000/_vellari_static/app.js";
  diagnostics["errorCode"] = -1004;
  loger().sentryMessage(diagnostics, {"webview", "main"}, LogLevel::error, {{"frame", "main"}});
  loger().sentryMessage(diagnostics, {}, LogLevel::warning, {});
  auto events = crash().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "message");
  EXPECT_EQ(events[0].message, "webview resource load error");
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].tags, Json({{"frame", "main"}}));
  EXPECT_EQ(events[0].contexts["diagnostics"], diagnostics);
  EXPECT_EQ(events[0].fingerprint, (std::vector<std::string>{"webview", "main"}));
  EXPECT_EQ(events[1].level, "warning");
  EXPECT_TRUE(events[1].fingerprint.empty());
}

TEST_F(LogTest, AccountIdIsTrimmedIntoUserTagAndContextAndBlankClearsThem) {
  test::run([]() -> Task<void> { co_await setSentryAccountId("  42 "); });
  EXPECT_EQ(crash().user, Json::parse(R"({"id":"42","data":{"account_id":"42"}})"));
  EXPECT_EQ(crash().tags["account_id"], "42");
  EXPECT_EQ(crash().contexts["account"], Json::parse(R"({"account_id":"42"})"));
  for (std::optional<std::string> blank : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    test::run([]() -> Task<void> { co_await setSentryAccountId("42"); });
    test::run([blank]() -> Task<void> { co_await setSentryAccountId(blank); });
    EXPECT_FALSE(crash().user.has_value());
    EXPECT_FALSE(crash().tags.contains("account_id"));
    EXPECT_FALSE(crash().contexts.contains("account"));
  }
}

TEST(RedactSecrets, RemovesSecretValuesAndKeepsTheirNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer eyJabc.def-ghi", "Authorization: ***"},
      {"sent Bearer abc123._-~+/= to the server", "sent Bearer *** to the server"},
      {"GET https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=9f3a failed",
       "GET https://b.s3.amazonaws.com/k?X-Amz-Credential=***&X-Amz-Signature=*** failed"},
      {"https://acct.blob.core.windows.net/c/b?sv=2021&sig=abc%3D#frag",
       "https://acct.blob.core.windows.net/c/b?sv=***&sig=***#frag"},
      {R"({"access_token":"a.b.c","refresh_token": "r 1","expires":3600})",
       R"({"access_token":"***","refresh_token": "***","expires":3600})"},
      {R"({\"access_token\":\"abc\",\"x\":1})", R"({\"access_token\":\"***\",\"x\":1})"},
      {"password=hunter2 user=bob", "password=*** user=bob"},
      {"secretKey = s3cr3t, region = us-east-1", "secretKey = ***, region = us-east-1"},
      {"Data: {origin: s3, accessKeySecret: xyz, secret: abc}",
       "Data: {origin: s3, accessKeySecret: ***, secret: ***}"},
      {"AccountName=dev;AccountKey=Eby8vd==;BlobEndpoint=http://127.0.0.1",
       "AccountName=dev;AccountKey=***;BlobEndpoint=http://127.0.0.1"},
      {"webdav https://alice:pa55@dav.example.com/x", "webdav https://alice:***@dav.example.com/x"},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-part here", "token *** here"},
      {"'api_key': 'k1'", "'api_key': '***'"},
      {"cookie: a=1; b=2\nnext", "cookie: ***\nnext"},
      {R"({"token":null,"secret":""})", R"({"token":null,"secret":""})"},
      {"<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKIA1</AWSAccessKeyId>"
       "<SignatureProvided>9f3a</SignatureProvided><Key>vellari/DATA/u1/a</Key></Error>",
       "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>***</AWSAccessKeyId>"
       "<SignatureProvided>***</SignatureProvided><Key>vellari/DATA/u1/a</Key></Error>"},
      {"<Token></Token><SessionToken>s.t</SessionToken>", "<Token></Token><SessionToken>***</SessionToken>"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redactSecrets(in), out) << in;
    EXPECT_EQ(redactSecrets(out), out) << "twice: " << in;
  }
}

TEST(RedactSecrets, LeavesOrdinaryTextsAlone) {
  const std::string texts[] = {
      "vellari started, locale en",
      "AppException: [sync_remote_service_err] error_app_sync_remote_service_err\n"
      "Data: {stage: pages, path: vellari/DATA/u1/pages/p1/data.json, statusCode: 404}",
      "AppException: [unauthorized] error_app_unauthorized",
      "https://example.com/a/b.png",
      "s3://bucket/key/page_assets.json",
      "Saved 3 pages in 2.5 s: 100% done, a & b, x=1",
      R"({"code":1003,"message":"token expired","data":null})",
      "sync_manifest_u1_0 updated at 2024-01-05 09:03:07",
      "页面 已同步",
      "email bob@example.com",
      "",
  };
  for (const auto& t : texts) EXPECT_EQ(redactSecrets(t), t);
}

TEST(RedactSecrets, HandlesLongTextsInLinearTime) {
  std::string big(2 << 20, 'a');
  big += "?token=abc";
  std::string out = redactSecrets(big);
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(out.substr(out.size() - 10), "?token=***");
}

TEST(RedactJson, MasksSecretMembersAndTextsInside) {
  Json in = Json::parse(R"({"access_token":"a","nested":{"clientSecret":"s","n":1},)"
                        R"("url":"https://h/p?sig=x","list":["Bearer zz"],"config":{"password":null}})");
  EXPECT_EQ(redactJson(in).dump(),
            R"({"access_token":"***","nested":{"clientSecret":"***","n":1},)"
            R"("url":"https://h/p?sig=***","list":["Bearer ***"],"config":{"password":null}})");
}

TEST_F(LogTest, NoRecordOrEventCarriesASecret) {
  testing::internal::CaptureStdout();
  loger().info("fetch https://h/o?X-Amz-Signature=deadbeef");
  Json summary = Json::object();
  summary["uri"] = "https://api/x?access_token=t0k";
  summary["message"] = "Bearer abc";
  loger().request(summary);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("deadbeef")));
  EXPECT_THAT(out, Not(HasSubstr("t0k")));
  EXPECT_THAT(out, Not(HasSubstr("abc")));

  Json data = Json::object();
  data["secret"] = "account-secret-1";
  data["response"] = R"({"access_token":"live-token"})";
  loger().error("x", std::make_exception_ptr(AppException("sync_remote_service_err", "failed", data)),
                "at https://h/o?signature=sig123");
  loger().error("refresh with refresh_token=rt-9 failed");
  Json diag = Json::object();
  diag["url"] = "https://h/img.png?token=tk-2";
  loger().sentryMessage(diag, {}, LogLevel::warning, {{"authorization", "Basic dXNlcg=="}});
  std::string all;
  for (const auto& ev : crash().events()) {
    all += ev.message + ev.stackTrace + ev.tags.dump() + ev.contexts.dump();
  }
  for (const char* secret : {"account-secret-1", "live-token", "sig123", "rt-9", "tk-2", "dXNlcg"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  }
}

// The subscription is process-wide, so this runs in a fresh process of its own.
TEST(LogerDeathTest, PrintsNothingBeforeInitLoger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        loger().info("too early");
        std::string before = testing::internal::GetCapturedStdout();
        initLoger();
        testing::internal::CaptureStdout();
        loger().info("now");
        std::string after = testing::internal::GetCapturedStdout();
        std::exit(before.empty() && after.find("now") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellari
