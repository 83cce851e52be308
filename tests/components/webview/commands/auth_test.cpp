/*
 * Runs the OAuth flows through execAuthActions against local fakes. A flow opens its authorisation
 * address in a fake sheet, checks the state and code of the callback address the sheet returns,
 * exchanges the code where the flow has an exchange, and replies with an error and data map.
 * Dropbox, OneDrive and the Google flows exchange at a loopback server, Baidu Pan at the fake of
 * the app's own service, while Apple and GitHub hand back the code itself. The endpoints, the
 * sheet and the time zone are process-wide, so the fixture sets them before each test and clears
 * the endpoints and restores the zone afterwards. Separate tests cover the PKCE strings and the
 * callback schemes registered with the desktop.
 */
#include "components/webview/commands/auth.h"

#include "apis/api_fixture.h"
#include "support/core/fake_web_auth.h"
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace vellari {
namespace {

using test::FakeWebAuthSheet;
using Strings = std::vector<std::string>;

// The providers' token endpoints: each path answers what the test set.
class FakeTokenEndpoints {
 public:
  FakeTokenEndpoints()
      : server_([this](const test::LoopbackRequest& req) {
          // The server's handler and reply() may run on different threads, so both take the lock
          // before touching replies_.
          std::lock_guard lock(mu_);
          auto it = replies_.find(req.path());
          // A flow that posts to a path nobody set gets a 404 and fails visibly.
          if (it == replies_.end()) return test::LoopbackResponse::text("no such endpoint", 404);
          return it->second;
        }) {}
  void reply(const std::string& path, test::LoopbackResponse response) {
    std::lock_guard lock(mu_);
    // A second reply for the same path replaces the first, which lets a test change the answer
    // between calls.
    replies_[path] = std::move(response);
  }
  OAuthEndpoints endpoints() const {
    // Only the token addresses lead to the loopback server, each under its own path. Baidu Pan has
    // no token address here because its exchange goes through the service route set in SetUp.
    OAuthEndpoints e;
    e.appleAuthorize = "https://appleid.example/auth/authorize";
    e.googleAuthorize = "https://google.example/o/oauth2/v2/auth";
    e.googleToken = server_.url("/token");
    e.githubAuthorize = "https://github.example/login/oauth/authorize";
    e.dropboxAuthorize = "https://dropbox.example/oauth2/authorize";
    e.dropboxToken = server_.url("/oauth2/token");
    e.baiduPanAuthorize = "https://baidu.example/oauth/2.0/authorize";
    e.oneDriveAuthorize = "https://microsoft.example/common/oauth2/v2.0/authorize";
    e.oneDriveToken = server_.url("/common/oauth2/v2.0/token");
    return e;
  }
  std::vector<test::LoopbackRequest> requests() const { return server_.requests(); }

 private:
  // The order of the members matters: server_ comes last, so the lock and the map exist before its
  // handler can run and are destroyed only after the server.
  std::mutex mu_;
  std::map<std::string, test::LoopbackResponse> replies_;
  test::LoopbackHttpServer server_;
};

// One body serves all three token paths: the Google sign-in needs id_token, the drive flows need
// the access token, refresh token and lifetime.
constexpr const char* kGoodToken = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3599,"id_token":"idt-1"})";

class AuthCommandsTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied at once, because setenv below may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set at all, which differs from an empty value.
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // Expiry times are compared as texts without a zone, so local time has to be UTC on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    sheet = std::make_shared<FakeWebAuthSheet>();
    // The fixture keeps its own pointer to the sheet, so tests can change respond and read the
    // recorded calls after installing it.
    platform::current().webAuth = sheet;
    tokens = std::make_unique<FakeTokenEndpoints>();
    // Needs the running token server, since the addresses contain its URL.
    setOAuthEndpointsForTests(tokens->endpoints());
    for (const char* path : {"/token", "/oauth2/token", "/common/oauth2/v2.0/token"}) {
      tokens->reply(path, test::LoopbackResponse::json(kGoodToken));
    }
    packageFakeService();
    // The access token given here is the bearer token that the Baidu Pan exchange is expected to
    // send.
    signIn("access-1", "refresh-1");
    // This reply has no expires_in on purpose of the default lifetime, which the Baidu Pan expiry
    // test relies on.
    service_->setRoute("POST", "/api/oauth/baidu-pan/token", [](const test::LoopbackRequest&) {
      return test::FakeWebService::envelope(0, Json{{"access_token", "baidu-at"}, {"refresh_token", "baidu-rt"}});
    });
  }
  void TearDown() override {
    // The override is cleared before the server it points to is destroyed.
    setOAuthEndpointsForTests(std::nullopt);
    tokens.reset();
    // TZ is set back or removed, depending on how SetUp found it; tzset then makes the C library
    // read it again.
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ApiTest::TearDown();
  }
  // The braces build a list holding one map, the call's first argument. The action is captured by
  // value, so the callback does not depend on the caller's string.
  static Json call(const std::string& action) {
    return test::run([action]() { return execAuthActions(Json::array({{{"action", action}}})); });
  }
  std::size_t loggedErrors() const { return test::fakePlatform().crashReporter->events().size(); }

  std::shared_ptr<FakeWebAuthSheet> sheet;
  std::unique_ptr<FakeTokenEndpoints> tokens;
  std::optional<std::string> oldTz_;
};

// A new flow has to be added here to be covered by the test of callbacks without a code.
const Strings kAllActions = {"oauthApple",   "oauthGoogle",   "oauthGithub",  "oauthGoogleDrive",
                             "oauthDropbox", "oauthBaiduPan", "oauthOneDrive"};

TEST_F(AuthCommandsTest, AuthorisationAddressesCarryTheirParametersInOrder) {
  const std::string google = googleCallbackScheme();
  // The names must match completely and in order, while values holds just the parameters to
  // compare. state and code_challenge change from call to call, so they appear among the names
  // alone.
  struct Case {
    std::string action, scheme, endpoint;
    Strings names;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {"oauthApple", "vellari-apple", "https://appleid.example/auth/authorize",
       {"client_id", "redirect_uri", "response_type", "response_mode", "scope", "state"},
       {{"client_id", "com.brightquarry.pembrik.web"},
        {"redirect_uri", appleOauthRedirectUri()},
        {"response_type", "code"},
        {"response_mode", "form_post"},
        {"scope", "name email"}}},
      {"oauthGoogle", google, "https://google.example/o/oauth2/v2/auth",
       {"client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method"},
       {{"client_id", googleClientId()},
        {"redirect_uri", google + ":/oauth2redirect"},
        {"scope", "email profile openid"},
        {"code_challenge_method", "S256"}}},
      {"oauthGoogleDrive", google, "https://google.example/o/oauth2/v2/auth",
       {"client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method",
        "access_type", "prompt"},
       {{"scope", "https://www.googleapis.com/auth/drive.appdata"}, {"access_type", "offline"}, {"prompt", "consent"}}},
      {"oauthGithub", "vellari-github", "https://github.example/login/oauth/authorize",
       {"client_id", "redirect_uri", "scope", "state"},
       {{"client_id", "Qw7tNbhyR2kp0XsmZc4e"},
        {"redirect_uri", "vellari-github://oauth2redirect"},
        {"scope", "read:user user:email"}}},
      {"oauthDropbox", "vellari-dropbox", "https://dropbox.example/oauth2/authorize",
       {"client_id", "redirect_uri", "response_type", "code_challenge", "code_challenge_method", "token_access_type",
        "scope"},
       {{"client_id", "q7hzt2rnxewp9ya"},
        {"redirect_uri", "vellari-dropbox:/oauth2redirect"},
        {"token_access_type", "offline"},
        {"scope", "files.content.read files.content.write files.metadata.read files.metadata.write"}}},
      {"oauthBaiduPan", "vellari-baidu-pan", "https://baidu.example/oauth/2.0/authorize",
       {"client_id", "redirect_uri", "response_type", "scope", "state"},
       {{"client_id", "Wm3TfoK8pLs2GvNd7RqYb5HuXe9AjcZi"},
        {"redirect_uri", "vellari-baidu-pan://oauth2redirect"},
        {"scope", "basic,netdisk"}}},
      {"oauthOneDrive", "vellari-onedrive", "https://microsoft.example/common/oauth2/v2.0/authorize",
       {"client_id", "redirect_uri", "response_type", "response_mode", "scope", "code_challenge",
        "code_challenge_method", "prompt", "state"},
       {{"client_id", "7c2d5e91-b6a0-4f37-9e1c-28d4b7f06a5e"},
        {"redirect_uri", "vellari-onedrive://oauth2redirect"},
        {"response_mode", "query"},
        {"scope", "offline_access Files.ReadWrite.AppFolder"}}},
  };
  for (const auto& c : cases) {
    Json reply = call(c.action);
    EXPECT_TRUE(reply["error"].is_null()) << c.action << reply.dump();
    // Calls add up over the loop, so the last one belongs to this action. The local variable also
    // keeps the reference taken from it below valid.
    auto calls = sheet->calls();
    ASSERT_FALSE(calls.empty());
    const auto& sent = calls.back();
    EXPECT_EQ(sent.callbackScheme, c.scheme) << c.action;
    EXPECT_EQ(sent.url.substr(0, sent.url.find('?')), c.endpoint) << c.action;
    EXPECT_EQ(test::queryNames(sent.url), c.names) << c.action;
    auto params = test::queryParameters(sent.url);
    for (const auto& [k, v] : c.values) EXPECT_EQ(params[k], v) << c.action << " " << k;
    // Scopes such as "name email" contain blanks, and a plus sign stands for a blank only under
    // form encoding.
    EXPECT_EQ(sent.url.find('+'), std::string::npos) << "blanks are sent as %20: " << sent.url;
  }
}

TEST_F(AuthCommandsTest, CallbackWithoutCodeFailsEveryFlow) {
  sheet->respond = FakeWebAuthSheet::acceptWith({{"error", "access_denied"}});
  for (const auto& action : kAllActions) {
    // Logged errors add up over the loop, so the check uses the difference for each action.
    auto before = loggedErrors();
    EXPECT_EQ(call(action), (Json{{"error", "Exception: Authorization code not found"}, {"data", nullptr}})) << action;
    // The flow's own log and the group's.
    EXPECT_EQ(loggedErrors(), before + 2) << action;
  }
  // The flows stop at the missing code, before any token endpoint is contacted.
  EXPECT_TRUE(tokens->requests().empty());
}

TEST_F(AuthCommandsTest, ForeignStateIsRefusedWhereAStateWasSent) {
  sheet->respond = FakeWebAuthSheet::acceptWith({{"code", "attacker-code"}, {"state", "forged"}});
  struct Case {
    std::string action;
    // No value means that the flow has to succeed despite the foreign state.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"oauthApple", "Exception: Apple OAuth state mismatch"},
      {"oauthGithub", "Exception: GitHub OAuth state mismatch"},
      {"oauthOneDrive", "Exception: OneDrive OAuth state mismatch"},
      {"oauthBaiduPan", "Exception: Baidu Pan OAuth state mismatch"},
      // PKCE binds these codes to the verifier instead; no state is sent.
      {"oauthGoogle", std::nullopt},
      {"oauthDropbox", std::nullopt},
  };
  for (const auto& c : cases) {
    Json reply = call(c.action);
    if (c.error) {
      EXPECT_EQ(reply["error"], *c.error) << c.action;
    } else {
      EXPECT_TRUE(reply["error"].is_null()) << c.action << reply.dump();
    }
  }
  // The mismatch ends the Baidu Pan flow before the code reaches the service.
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/token"), 0u);
}

// The first two calls succeed and bring the count of exchanges to two. The third has to leave it
// at two, which shows that the state is checked before the exchange.
TEST_F(AuthCommandsTest, BaiduPanSendsAFreshStateAndRefusesACallbackWithoutIt) {
  call("oauthBaiduPan");
  call("oauthBaiduPan");
  auto calls = sheet->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string first = test::queryParameters(calls[0].url)["state"];
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, test::queryParameters(calls[1].url)["state"]);
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/token"), 2u);

  // Built by hand so that the address carries no state at all. An absent state is a mismatch, not
  // a reason to skip the check.
  sheet->respond = [](const FakeWebAuthSheet::Call&) { return std::string("vellari-baidu-pan://oauth2redirect?code=injected"); };
  EXPECT_EQ(call("oauthBaiduPan")["error"], "Exception: Baidu Pan OAuth state mismatch");
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/token"), 2u);
}

TEST_F(AuthCommandsTest, BaiduPanExchangesThroughTheOwnServiceWithItsDefaultLifetime) {
  // Stops the clock at midnight on 1 January 2024, so that the expiry can be compared exactly.
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  Json reply = call("oauthBaiduPan");
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  // The service names no lifetime, so the default applies: from 1 January 00:00 to 30 January
  // 23:59 is 30 days less one minute.
  EXPECT_EQ(reply["data"], (Json{{"accessToken", "baidu-at"},
                                 {"refreshToken", "baidu-rt"},
                                 {"expiresAt", "2024-01-30T23:59:00.000000"},
                                 {"clientId", "Wm3TfoK8pLs2GvNd7RqYb5HuXe9AjcZi"}}));
  for (const auto& r : service_->requests()) {
    if (r.path() != "/api/oauth/baidu-pan/token") continue;
    // The service receives the code and the redirect address as JSON, without a client id, and
    // knows the user by the bearer token.
    EXPECT_EQ(Json::parse(r.body), (Json{{"code", "code-1"}, {"redirect_uri", "vellari-baidu-pan://oauth2redirect"}}));
    EXPECT_EQ(r.header("authorization"), "Bearer access-1");
  }
}

TEST_F(AuthCommandsTest, CodeExchangeSendsTheFormAndTheVerifierOfTheChallenge) {
  Json reply = call("oauthDropbox");
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  auto requests = tokens->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/oauth2/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // The query helpers read what follows a question mark, so the form body gets one in front.
  std::string body = "?" + requests[0].body;
  // The full list of names also shows that nothing else, such as a client secret, is sent.
  EXPECT_EQ(test::queryNames(body), (Strings{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));
  auto form = test::queryParameters(body);
  EXPECT_EQ(form["client_id"], "q7hzt2rnxewp9ya");
  EXPECT_EQ(form["code"], "code-1");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "vellari-dropbox:/oauth2redirect");
  // Ties the two halves of the flow together: the verifier in the form must hash to the challenge
  // in the authorisation address. A verifier generated anew for the exchange would fail here.
  std::string challenge = test::queryParameters(sheet->calls().at(0).url)["code_challenge"];
  EXPECT_EQ(generateCodeChallenge(form["code_verifier"]), challenge);
}

TEST_F(AuthCommandsTest, DriveResultsAndTheirExpiry) {
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  struct Case {
    std::string token;
    std::string expiresAt;
    Json refresh;
  };
  // One minute is taken off the lifetime: 3599 seconds become 3539, which is 00:58:59. A lifetime
  // of 45 seconds is shorter than that minute and stays whole, and it may arrive as text. Missing,
  // unreadable and fractional lifetimes fall back to 3600 seconds, giving 00:59:00. A numeric
  // refresh token turns into the text "7", and a missing one is null.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3599})", "2024-01-01T00:58:59.000000", "r"},
      {R"({"access_token":"a","expires_in":"45"})", "2024-01-01T00:00:45.000000", nullptr},
      {R"({"access_token":"a"})", "2024-01-01T00:59:00.000000", nullptr},
      {R"({"access_token":"a","expires_in":"soon"})", "2024-01-01T00:59:00.000000", nullptr},
      {R"({"access_token":"a","expires_in":12.5,"refresh_token":7})", "2024-01-01T00:59:00.000000", "7"},
  };
  for (const auto& c : cases) {
    tokens->reply("/oauth2/token", test::LoopbackResponse::json(c.token));
    Json reply = call("oauthDropbox");
    EXPECT_EQ(reply["data"], (Json{{"accessToken", "a"},
                                   {"refreshToken", c.refresh},
                                   {"expiresAt", c.expiresAt},
                                   {"clientId", "q7hzt2rnxewp9ya"}}))
        << c.token << reply.dump();
  }
  tokens->reply("/token", test::LoopbackResponse::json(kGoodToken));
  EXPECT_EQ(call("oauthGoogleDrive")["data"]["clientId"], googleClientId());
  // OneDrive adds two fields to the drive result, and useAppFolder is the text "true", not a
  // boolean.
  Json oneDrive = call("oauthOneDrive")["data"];
  EXPECT_EQ(oneDrive["scope"], "offline_access Files.ReadWrite.AppFolder");
  EXPECT_EQ(oneDrive["useAppFolder"], "true");
}

TEST_F(AuthCommandsTest, TokenRepliesThatFail) {
  // With an error status, the body of the reply becomes part of the message.
  tokens->reply("/oauth2/token", test::LoopbackResponse::json(R"({"error":"invalid_grant"})", 400));
  EXPECT_EQ(call("oauthDropbox")["error"], R"(Exception: Failed to exchange code for token: {"error":"invalid_grant"})");
  tokens->reply("/oauth2/token", test::LoopbackResponse::json(R"({"refresh_token":"r"})"));
  EXPECT_EQ(call("oauthDropbox")["error"], "Exception: Access token not found in response");
  // An empty body with a success status is treated like a reply without an access token, not as a
  // parse error.
  tokens->reply("/oauth2/token", test::LoopbackResponse::json(""));
  EXPECT_EQ(call("oauthDropbox")["error"], "Exception: Access token not found in response");
  // An id_token of null counts as missing, even though an access token is there.
  tokens->reply("/token", test::LoopbackResponse::json(R"({"access_token":"a","id_token":null})"));
  EXPECT_EQ(call("oauthGoogle")["error"], "Exception: ID token not found in response");
  tokens->reply("/token", test::LoopbackResponse::json(kGoodToken));
  // The reply holds the ID token alone; the access and refresh tokens of the same body are left
  // out.
  EXPECT_EQ(call("oauthGoogle"), (Json{{"error", nullptr}, {"data", {{"idToken", "idt-1"}}}}));
}

TEST_F(AuthCommandsTest, AppleAndGithubResults) {
  sheet->respond = FakeWebAuthSheet::acceptWith({{"code", "apple-code"}, {"username", "Ann Example"}});
  EXPECT_EQ(call("oauthApple")["data"], (Json{{"code", "apple-code"},
                                             {"username", "Ann Example"},
                                             {"clientId", "com.brightquarry.pembrik.web"},
                                             {"redirectUri", appleOauthRedirectUri()}}));
  // An empty code counts as missing for Apple and OneDrive, while GitHub passes it on as it came.
  sheet->respond = FakeWebAuthSheet::acceptWith({{"code", ""}});
  EXPECT_EQ(call("oauthApple")["error"], "Exception: Authorization code not found");
  EXPECT_EQ(call("oauthOneDrive")["error"], "Exception: Authorization code not found");
  EXPECT_EQ(call("oauthGithub"), (Json{{"error", nullptr}, {"data", {{"code", ""}}}}));
  sheet->respond = FakeWebAuthSheet::acceptWith({{"code", "gh"}});
  // Without a username in the callback the field reads as null, not as an empty text.
  EXPECT_EQ(call("oauthApple")["data"]["username"], nullptr);
}

TEST_F(AuthCommandsTest, CancelledSheetAndUnknownActions) {
  // The body only throws, so the return type is written out; it would otherwise be deduced as void
  // and not fit respond.
  sheet->respond = [](const FakeWebAuthSheet::Call&) -> std::string {
    throw platform::PlatformError("CANCELED", "User canceled authentication");
  };
  EXPECT_EQ(call("oauthGithub")["error"], "PlatformException(CANCELED, User canceled authentication)");
  // The sheet still throws at this point, so the "not found" reply shows that an unknown action
  // never opens it.
  EXPECT_EQ(call("oauthTwitter"), (Json{{"error", "action: oauthTwitter, not found"}, {"data", nullptr}}));
  // Without a sheet on the platform the call still answers with an error, and its text names what
  // is absent.
  platform::current().webAuth = nullptr;
  EXPECT_NE(call("oauthGithub")["error"].get<std::string>().find("webAuth"), std::string::npos);
}

TEST(OAuthRandomStrings, VerifierAndChallengeForm) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string v = generateCodeVerifier();
    // 43 characters is the shortest verifier that RFC 7636 allows. The characters excluded below
    // belong to plain base64 and would need escaping in an address.
    EXPECT_EQ(v.size(), 43u);
    EXPECT_EQ(v.find_first_of("=+/"), std::string::npos) << v;
    seen.insert(v);
  }
  // The set drops duplicates, so it reaches 200 only if all the verifiers differ.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vellari

namespace vellari {
namespace {

// The desktop hands the callbacks to the app only for the schemes its
// .desktop file registers.
TEST(OAuthCallbackSchemes, EveryFlowsSchemeIsRegisteredWithTheDesktop) {
  // If the file cannot be opened, the list stays empty and the checks below fail for each scheme.
  std::ifstream in(test::sourceDir() / "host" / "vellari.desktop");
  std::string line, mimeTypes;
  while (std::getline(in, line)) {
    // 9 is the length of "MimeType=", so what remains is the list separated by semicolons. A
    // semicolon at its end adds no empty entry.
    if (line.rfind("MimeType=", 0) == 0) mimeTypes = line.substr(9);
  }
  std::set<std::string> registered;
  std::stringstream list(mimeTypes);
  for (std::string entry; std::getline(list, entry, ';');) registered.insert(entry);
  // Six schemes cover seven flows, because both Google flows share one.
  for (std::string scheme : {std::string(kAppleCallbackScheme), std::string(kGithubCallbackScheme),
                             std::string(kDropboxCallbackScheme), std::string(kBaiduPanCallbackScheme),
                             std::string(kOneDriveCallbackScheme), googleCallbackScheme()}) {
    EXPECT_TRUE(registered.count("x-scheme-handler/" + scheme)) << scheme;
  }
}

}  // namespace
}  // namespace vellari
