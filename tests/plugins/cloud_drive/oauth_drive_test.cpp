// The access-token rules of the OAuth drives, against a loopback token
// endpoint and a loopback drive that accepts only the current token, with
// the clock set by the test.
#include "plugins/cloud_drive/oauth_drive.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "support/loopback_http_server.h"
#include "support/channels/fake_noop_drive_client.h"
#include "support/test_env.h"
#include "utils/clock.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace vellari {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

using TokenDriveClient = test::FakeNoopDriveClient<OAuthDriveClient>;

// A token endpoint that hands out "fresh-1", "fresh-2", ... with the reply
// fields the test sets, and a drive at /api that accepts only the token
// handed out last (or "stored" before any refresh).
class OAuthPeers {
 public:
  OAuthPeers()
      : server_([this](const test::LoopbackRequest& req) {
          // Held for the whole handler, because requests can overlap with each other and with the
          // test's own calls. Recording a form and deriving its token number from the count must
          // not be split.
          std::lock_guard lock(mu_);
          // Every path other than the drive's is taken as a token request, so profiles with
          // different token paths can share this peer.
          if (req.path() != "/api/files") {
            // Recorded before any refusal is decided, so the number of forms counts attempts and
            // not granted tokens.
            forms_.push_back(req.body);
            tokenPaths_.push_back(req.path() + " " + req.header("content-type").value_or(""));
            if (tokenStatus_ != 200) return test::LoopbackResponse::json(R"({"error":"invalid_grant"})", tokenStatus_);
            // The current request is already in the count. With a limit of 1 the first has size 1
            // and passes; the second has size 2 and gets 429.
            if (grantOnly_ && forms_.size() > *grantOnly_)
              return test::LoopbackResponse::json(R"({"error":"rate_limited"})", 429);
            // The number comes from all token requests so far, refused ones included. The drive
            // moves on to the new token even when the reply then withholds it.
            current_ = "fresh-" + std::to_string(forms_.size());
            Json reply = extra_;
            if (handOutToken_) reply["access_token"] = current_;
            return test::LoopbackResponse::json(reply.dump());
          }
          // The whole header value is compared, so a missing header or a wrong token gives 401.
          const bool ok = !always401_ && req.header("authorization") == "Bearer " + current_;
          return ok ? test::LoopbackResponse::json(R"({"ok":true})") : test::LoopbackResponse::text("expired", 401);
        }) {}

  std::string origin() const { return server_.origin(); }
  std::string api() const { return server_.url("/api/files"); }
  // Replaces the earlier fields as a whole; nothing carries over from a previous call.
  void replyFields(Json extra) { std::lock_guard lock(mu_); extra_ = std::move(extra); }
  void refuseTokens(int status) { std::lock_guard lock(mu_); tokenStatus_ = status; }
  // Refreshes after the first `n` are answered with 429, as a token
  // endpoint meets a burst of them.
  void grantOnly(std::size_t n) { std::lock_guard lock(mu_); grantOnly_ = n; }
  void withholdToken() { std::lock_guard lock(mu_); handOutToken_ = false; }
  void refuseEveryToken() { std::lock_guard lock(mu_); always401_ = true; }
  std::vector<std::string> forms() const { std::lock_guard lock(mu_); return forms_; }
  // Path and content type of every token request.
  std::vector<std::string> tokenPaths() const { std::lock_guard lock(mu_); return tokenPaths_; }
  // "authorization" of every drive request, in order.
  std::vector<std::string> sentTokens() const {
    // Built from the server's own log, with the token requests filtered out. A drive request
    // without the header shows up as "(none)" and so still counts.
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.path() == "/api/files") out.push_back(r.header("authorization").value_or("(none)"));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string current_ = "stored";
  std::vector<std::string> forms_;
  std::vector<std::string> tokenPaths_;
  // An object from the start, so that a reply without further fields is still valid JSON and
  // "access_token" can be added to it.
  Json extra_ = Json::object();
  int tokenStatus_ = 200;
  // No value means no limit. When set, it counts from the peer's first token request, not from the
  // moment it is set.
  std::optional<std::size_t> grantOnly_;
  bool handOutToken_ = true;
  bool always401_ = false;
  // Declared last: the handler uses the members above, so they must exist before the server starts
  // and are destroyed only after it.
  test::LoopbackHttpServer server_;
};

// 10:00 UTC on 1 March 2030. The fixed expiry texts in the tests are chosen relative to this
// moment.
const Clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2030} / 3 / 1} + 10h;

class OAuthDriveTest : public test::AppTest {
 protected:
  // Entries in `more` replace or extend the two tokens. No expiry is set by default, so a client
  // built from this treats it as unknown and does not refresh on its own.
  Json config(Json more = Json::object()) {
    Json c = {{"accessToken", "stored"}, {"refreshToken", "refresh-secret"}};
    for (const auto& [k, v] : more.items()) c[k] = v;
    return c;
  }
  OAuthPeers peers;
  // Keeps the time at kNow, which lets the tests compare expiries for equality instead of within a
  // tolerance.
  ClockOverride clock{kNow};
};

TEST_F(OAuthDriveTest, UnknownExpirySendsTheStoredTokenAndRefreshesOnceOn401) {
  TokenDriveClient client(config(), googleDriveOAuthProfile(peers.origin()));
  test::run([&]() -> Task<void> {
    HttpResponse first = co_await client.authorizedRequest("GET", peers.api());
    EXPECT_EQ(first.statusCode, 200);
    EXPECT_EQ(peers.forms().size(), 0u);
  });
  EXPECT_EQ(peers.sentTokens(), std::vector<std::string>{"Bearer stored"});

  // The drive stops accepting "stored": one forced refresh, one retry.
  TokenDriveClient expired(config(), googleDriveOAuthProfile(peers.origin()));
  peers.replyFields({{"expires_in", 3600}});
  test::run([&]() -> Task<void> {
    co_await client.getAccessToken(true);  // moves the peer past "stored"
    // "stored" is answered with 401, the forced refresh yields "fresh-2", and the second attempt
    // succeeds with it.
    HttpResponse reply = co_await expired.authorizedRequest("GET", peers.api());
    EXPECT_EQ(reply.statusCode, 200);
  });
  // One request came from each client: "fresh-1" for the first, "fresh-2" for the second.
  EXPECT_EQ(peers.forms().size(), 2u);
  EXPECT_EQ(expired.cachedAccessToken(), "fresh-2");
  // 3600 seconds from the reply less a margin of 60.
  EXPECT_EQ(expired.cachedExpiresAt(), kNow + seconds(3540));
  const auto tokens = peers.sentTokens();
  // The first entry is the successful request from the start of the test; the other two are the
  // refused attempt and its retry.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1], "Bearer stored");
  EXPECT_EQ(tokens[2], "Bearer fresh-2");
}

// A run builds a new client for every operation. The token that the first
// operation refreshed serves the run's later ones, also those that need it
// at the same moment, so an endpoint that answers every refresh after the
// first with 429 fails nothing; the next run refreshes anew.
TEST_F(OAuthDriveTest, ARunRefreshesAnExpiredTokenOnce) {
  peers.grantOnly(1);
  peers.replyFields({{"expires_in", 3600}});
  // One hour before the test's clock, so every new client finds its token expired and needs a
  // refresh before it sends anything.
  const Json expired = config({{"expiresAt", "2030-03-01T09:00:00Z"}});
  // The lambda has a name because its coroutines read the captures through the closure object,
  // which has to outlive every await. Each call builds its own client, so a token can only be
  // shared through the run.
  auto operation = [&]() -> Task<int> {
    TokenDriveClient client(expired, googleDriveOAuthProfile(peers.origin()));
    HttpResponse reply = co_await client.authorizedRequest("GET", peers.api());
    co_return reply.statusCode;
  };
  {
    // Covers the parallel and the sequential operations and ends with this block, before the next
    // scope is opened.
    ChannelRunScope run;
    test::run([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      // Both operations run at the same time and the await ends when both have, giving one status
      // each. Neither can rely on the other having finished its refresh first.
      std::tuple<int, int> both = co_await (operation() && operation());
      EXPECT_EQ(std::get<0>(both), 200);
      EXPECT_EQ(std::get<1>(both), 200);
      for (int i = 0; i < 3; ++i) {
        int status = co_await operation();
        EXPECT_EQ(status, 200);
      }
    });
    // Every operation after the first used the first one's token; a second refresh would have met
    // the 429.
    EXPECT_EQ(peers.forms().size(), 1u);
    // Two parallel and three sequential requests make five. "stored" is missing from the list
    // because a known expiry leads to a refresh before the request, not after a 401.
    EXPECT_EQ(peers.sentTokens(), std::vector<std::string>(5, "Bearer fresh-1"));
  }
  // The limit counts all token requests, so 2 leaves room for exactly one more.
  peers.grantOnly(2);
  // The configuration still holds the expired token, and nothing from the ended run may serve it,
  // so this scope has to refresh again.
  ChannelRunScope next;
  EXPECT_EQ(test::run(operation), 200);
  EXPECT_EQ(peers.forms().size(), 2u);
  EXPECT_EQ(peers.sentTokens().back(), "Bearer fresh-2");
}

TEST_F(OAuthDriveTest, A401ThatRemainsAfterTheRetryFailsWith401) {
  // Only the drive refuses; the token endpoint goes on granting, so the refresh succeeds and it is
  // the retry that fails.
  peers.refuseEveryToken();
  TokenDriveClient client(config(), googleDriveOAuthProfile(peers.origin()));
  int status = 0;
  test::run([&]() -> Task<void> {
    try {
      co_await client.authorizedRequest("GET", peers.api());
    } catch (const HttpError& e) {
      status = e.statusCode();
    }
  });
  EXPECT_EQ(status, 401);
  // One refresh and two drive requests: the second 401 is final and does not start another round.
  EXPECT_EQ(peers.forms().size(), 1u);
  EXPECT_EQ(peers.sentTokens(), (std::vector<std::string>{"Bearer stored", "Bearer fresh-1"}));
}

TEST_F(OAuthDriveTest, A401WithoutRefreshTokenOrRetryFailsAtOnceUnlessTheCallerAllowsIt) {
  peers.refuseEveryToken();
  struct Case {
    const char* name;
    Json config;
    OAuthDriveProfile profile;
    std::set<int> allowed;
    int expectedStatus;  // 0: the reply comes back
  };
  // The first row has nothing to refresh with, the second has a refresh token but a profile that
  // forbids the retry, and in the third the caller lists 401 as allowed and gets the reply itself.
  const Case cases[] = {
      {"no refresh token", Json{{"accessToken", "stored"}}, dropboxOAuthProfile(peers.origin()), {}, 401},
      {"a drive without retry", config(), [&] {
         // Changes a copy of the profile inside the initializer, so the other rows are unaffected.
         auto p = googleDriveOAuthProfile(peers.origin());
         p.retryAfter401 = false;
         return p;
       }(), {}, 401},
      {"the caller allows 401", Json{{"accessToken", "stored"}}, dropboxOAuthProfile(peers.origin()), {401}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenDriveClient client(c.config, c.profile);
    // Stays 0 when no exception arrives, which is the value the last row expects.
    int status = 0;
    test::run([&]() -> Task<void> {
      DriveRequest r;
      r.allowedStatusCodes = c.allowed;
      try {
        HttpResponse reply = co_await client.authorizedRequest("GET", peers.api(), r);
        EXPECT_EQ(reply.statusCode, 401);
      } catch (const HttpError& e) {
        status = e.statusCode();
      }
    });
    EXPECT_EQ(status, c.expectedStatus);
  }
  // Checked once after the loop, since none of the rows may reach the token endpoint.
  EXPECT_EQ(peers.forms().size(), 0u);
}

TEST_F(OAuthDriveTest, ExpiryFromTheReplyAndTheDrivesDefaults) {
  struct Case {
    const char* name;
    OAuthDriveProfile profile;
    Json reply;
    seconds ahead;
  };
  // Lifetimes above 60 seconds lose a minute and shorter ones are kept whole, so 60 stays 60 and
  // 7200 becomes 7140. Text is accepted and trimmed. A missing or unusable value falls back to the
  // profile's default, which has the minute taken off as well: the Dropbox result is 14400 less
  // 60, the Google one 3600 less 60.
  const Case cases[] = {
      {"30 s are kept whole", googleDriveOAuthProfile(peers.origin()), {{"expires_in", 30}}, seconds(30)},
      {"60 s are kept whole", googleDriveOAuthProfile(peers.origin()), {{"expires_in", "60"}}, seconds(60)},
      {"an hour less a minute", oneDriveOAuthProfile(peers.origin()), {{"expires_in", 3600}}, seconds(3540)},
      {"text form", googleDriveOAuthProfile(peers.origin()), {{"expires_in", " 7200 "}}, seconds(7140)},
      {"Dropbox default", dropboxOAuthProfile(peers.origin()), Json::object(), seconds(14340)},
      {"unreadable: Google default", googleDriveOAuthProfile(peers.origin()), {{"expires_in", "soon"}},
       seconds(3540)},
      {"a fraction is no integer", googleDriveOAuthProfile(peers.origin()), {{"expires_in", 90.5}}, seconds(3540)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.replyFields(c.reply);
    TokenDriveClient client(config(), c.profile);
    // Forced, because the configuration has no expiry and a plain call would return the stored
    // token without asking the endpoint.
    test::run([&]() -> Task<void> { co_await client.getAccessToken(true); });
    EXPECT_EQ(client.cachedExpiresAt(), kNow + c.ahead);
  }
}

TEST_F(OAuthDriveTest, AKnownExpiryRefreshesWithin120Seconds) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    Json expiresAt;
    bool refreshes;
  };
  // The limit is strict: 119 seconds left leads to a refresh, exactly 120 does not. The offset row
  // is 09:00 UTC, an hour in the past, though its clock digits look later than 10:00. Text that
  // cannot be read as a date-time counts as an unknown expiry, so the stored token is used.
  const Case cases[] = {
      {"119 s ahead, UTC", "2030-03-01T10:01:59Z", true},
      {"120 s ahead", "2030-03-01T10:02:00Z", false},
      {"in the past, with an offset", "2030-03-01T12:00:00+03:00", true},
      {"a day ahead", "2030-03-02T10:00:00Z", false},
      {"milliseconds are no date-time", "1900000000000", false},
      {"gibberish", "tomorrow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps its log across the rows, so each row compares the growth and not the total.
    std::size_t before = peers.forms().size();
    // Uses the spelling "expires_at", while other tests use "expiresAt"; both are read.
    TokenDriveClient client(config({{"expires_at", c.expiresAt}}), googleDriveOAuthProfile(peers.origin()));
    std::string token = test::run([&]() -> Task<std::string> {
      std::string t = co_await client.getAccessToken();
      co_return t;
    });
    EXPECT_EQ(peers.forms().size() - before, c.refreshes ? 1u : 0u);
    // Compares two truths: the token is the stored one exactly when no refresh was expected.
    EXPECT_EQ(token == "stored", !c.refreshes);
  }
}

TEST_F(OAuthDriveTest, AnExpiryWithoutZoneIsLocalTime) {
  const std::time_t t = std::chrono::system_clock::to_time_t(kNow + 1h);
  std::tm local{};
  // Uses the zone of the running process, as the client is expected to when it reads the text
  // back, so the test does not depend on one particular zone.
  localtime_r(&t, &local);
  // The format yields 19 characters and a terminator, which fits.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  TokenDriveClient client(config({{"expiresAt", text}}), googleDriveOAuthProfile(peers.origin()));
  test::run([&]() -> Task<void> { co_await client.getAccessToken(); });
  // Equal to the moment that was formatted, so the text was not taken as UTC unless the local zone
  // is UTC itself.
  EXPECT_EQ(client.cachedExpiresAt(), kNow + 1h);
  EXPECT_EQ(peers.forms().size(), 0u);
}

TEST_F(OAuthDriveTest, TheRefreshFormOfEachDrive) {
  struct Case {
    OAuthDriveProfile profile;
    Json config;
    std::string form;
    std::string endpoint;
  };
  // Forms are compared as whole strings, which fixes the field order too. Without a configured
  // client id the profile's own is sent, and "appId" or "clientId" replaces it. Only the OneDrive
  // rows send a scope, and "scopes" replaces its default. Blanks become "+" here, as in "my+key",
  // unlike the %20 used in drive paths.
  const Case cases[] = {
      {googleDriveOAuthProfile(peers.origin()), config(),
       "client_id=318027496613-k2vq8nhtm4pzwoe7yb1cgxj5sdf0ul3a.apps.googleusercontent.com"
       "&refresh_token=refresh-secret&grant_type=refresh_token",
       "/token"},
      {oneDriveOAuthProfile(peers.origin()), config({{"appId", "app-1"}}),
       "client_id=app-1&refresh_token=refresh-secret&grant_type=refresh_token"
       "&scope=offline_access+Files.ReadWrite.AppFolder",
       "/common/oauth2/v2.0/token"},
      {oneDriveOAuthProfile(peers.origin()), config({{"scopes", "Files.Read"}}),
       "client_id=7c2d5e91-b6a0-4f37-9e1c-28d4b7f06a5e&refresh_token=refresh-secret&grant_type=refresh_token"
       "&scope=Files.Read",
       "/common/oauth2/v2.0/token"},
      {dropboxOAuthProfile(peers.origin()), config({{"clientId", "my key"}}),
       "client_id=my+key&refresh_token=refresh-secret&grant_type=refresh_token", "/oauth2/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::size_t before = peers.forms().size();
    TokenDriveClient client(c.config, c.profile);
    test::run([&]() -> Task<void> { co_await client.getAccessToken(true); });
    // Fatal, because the next lines read the last entry and would otherwise check the previous
    // row's request.
    ASSERT_EQ(peers.forms().size(), before + 1);
    EXPECT_EQ(peers.forms().back(), c.form);
    EXPECT_EQ(peers.tokenPaths().back(), c.endpoint + " application/x-www-form-urlencoded");
  }
}

TEST_F(OAuthDriveTest, WhatARefreshCannotChange) {
  // No refresh token: the stored token stays in use, nothing is posted.
  {
    // The expiry is long past and would call for a refresh if there were a refresh token. The
    // access token is given under its other name, "token".
    TokenDriveClient client(Json{{"token", "alias-token"}, {"expiresAt", "2000-01-01T00:00:00Z"}},
                            googleDriveOAuthProfile(peers.origin()));
    std::string token = test::run([&]() -> Task<std::string> {
      std::string t = co_await client.getAccessToken();
      co_return t;
    });
    EXPECT_EQ(token, "alias-token");
    EXPECT_EQ(peers.forms().size(), 0u);
  }
  // A reply without a token: the current one stays.
  {
    // Stays in force for the rest of this test.
    peers.withholdToken();
    TokenDriveClient client(config(), googleDriveOAuthProfile(peers.origin()));
    std::string token = test::run([&]() -> Task<std::string> {
      std::string t = co_await client.getAccessToken(true);
      co_return t;
    });
    EXPECT_EQ(token, "stored");
    // The refresh was really attempted; it is the reply without a token that leaves "stored" in
    // place.
    EXPECT_EQ(peers.forms().size(), 1u);
  }
  // A refused refresh fails the operation.
  {
    // The peer checks the status before it considers withholding the token, so this refusal takes
    // effect despite the earlier setting.
    peers.refuseTokens(400);
    TokenDriveClient client(config(), googleDriveOAuthProfile(peers.origin()));
    int status = 0;
    test::run([&]() -> Task<void> {
      try {
        co_await client.getAccessToken(true);
      } catch (const HttpError& e) {
        status = e.statusCode();
        // The form that was posted contains the refresh token, and the error text must not repeat
        // it.
        EXPECT_EQ(std::string(e.what()).find("refresh-secret"), std::string::npos);
      }
    });
    EXPECT_EQ(status, 400);
  }
}

TEST_F(OAuthDriveTest, WithoutAccessTokenEveryRequestFailsEvenWithARefreshToken) {
  std::string message;
  test::run([&]() -> Task<void> {
    try {
      // A blank access token counts as missing, and the refresh token does not make up for it. The
      // client is built inside the try block, so the failure is caught whether construction or the
      // request raises it.
      TokenDriveClient client(Json{{"refreshToken", "r"}, {"accessToken", " "}}, googleDriveOAuthProfile(peers.origin()));
      co_await client.authorizedRequest("GET", peers.api());
    } catch (const ConfigStateError& e) {
      message = e.message();
    }
  });
  EXPECT_EQ(message, "Missing config: accessToken/token");
  // The failure comes before anything is sent to the drive.
  EXPECT_TRUE(peers.sentTokens().empty());
}

TEST_F(OAuthDriveTest, TheCallersHeadersGoOverTheAuthorization) {
  TokenDriveClient client(config(), googleDriveOAuthProfile(peers.origin()));
  test::run([&]() -> Task<void> {
    DriveRequest r;
    // Spelled with a capital letter and holding the value the client would send itself. The peer
    // compares the whole value, so one joined from both headers would be refused with 401.
    r.headers.add("Authorization", "Bearer stored");
    r.headers.add("x-extra", "1");
    r.json = Json{{"name", "x"}};
    HttpResponse reply = co_await client.authorizedRequest("POST", peers.api(), r);
    EXPECT_EQ(reply.statusCode, 200);
  });
  EXPECT_EQ(peers.sentTokens(), std::vector<std::string>{"Bearer stored"});
}

TEST(OAuthDriveExpiry, LifetimeArithmetic) {
  const Clock::time_point now = kNow;
  // The minute is taken off only above 60: 61 leaves 1 second, while 0 and -5 are used as they
  // are, the latter giving a time in the past. For the largest integer only a lower bound of about
  // fifty years is checked, so the exact result is left open.
  EXPECT_EQ(OAuthDriveClient::expiryAfter(61, now), now + seconds(1));
  EXPECT_EQ(OAuthDriveClient::expiryAfter(0, now), now);
  EXPECT_EQ(OAuthDriveClient::expiryAfter(-5, now), now - seconds(5));
  // An absurd lifetime does not overflow into the past.
  EXPECT_GT(OAuthDriveClient::expiryAfter(INT64_MAX, now), now + std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace vellari
