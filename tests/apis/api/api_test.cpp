/*
 * Runs the API client against a fake web service and checks how it picks its address, reads reply
 * envelopes, sets headers and renews expired tokens. A test typically signs in or writes the
 * preference records, sets routes on service_, sends through getApi inside test::run, and then
 * compares the outcome with what the service received and what was stored. Requests take their
 * token from the record webview__auth_token_ plus the user id; a refresh rewrites that record and
 * also stores the pair under auth_token plus the user id. Tests about timing hold back a reply
 * with a gate or delay the refresh, so that the requests overlap in a known order.
 */
#include "apis/api/api.h"
#include "runtime/app_loop.h"

#include "apis/api_fixture.h"
#include "i18n/strings.h"
#include "runtime/async.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using test::FakeWebService;
using test::LoopbackRequest;
using test::LoopbackResponse;

// After a finished request exactly one of the two is set; a fresh Outcome has neither.
struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
};

// Turns an HttpError into a value, so that a test can check failures like any other result. Other
// exceptions pass through and fail the test.
Task<Outcome> sendApi(HttpRequest request) {
  Outcome outcome;
  try {
    auto client = co_await getApi();
    auto response = co_await client->send(std::move(request));
    outcome.response = std::move(response);
  } catch (const HttpError& e) {
    outcome.error = e;
  }
  co_return outcome;
}

class ApiClientTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    packageFakeService();
  }
  Outcome send(HttpRequest request) {
    return test::run([request]() -> Task<Outcome> { co_return co_await sendApi(request); });
  }
  Outcome get(const std::string& path, Json extra = Json::object()) {
    auto request = HttpRequest::make("GET", path);
    request.extra = extra;
    return send(request);
  }
  // Requests to the service's routes (the configuration fetches left out).
  std::vector<LoopbackRequest> apiRequests() const {
    std::vector<LoopbackRequest> out;
    for (auto& r : service_->requests()) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      if (r.path().rfind("/api/", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // A route that answers `body` to authorised requests.
  void reply(const std::string& path, std::string body) {
    service_->setRoute("GET", path, [body](const LoopbackRequest&) { return LoopbackResponse::json(body); });
  }
};

TEST_F(ApiClientTest, BaseAddressByRegion) {
  // The configuration is stored before getApi is called, because the client takes its base address
  // from it.
  auto base = [](Json config, bool mainland) {
    test::ApiTest::useRegion(mainland);
    return test::run([config]() -> Task<std::string> {
      co_await storeAppConfigService(config);
      auto client = co_await getApi();
      co_return client->options().baseUrl;
    });
  };
  Json both{{"version", 9}, {"api_prefix", "https://cn.example"}, {"us_api_prefix", "https://us.example"}};
  EXPECT_EQ(base(both, false), "https://us.example");
  EXPECT_EQ(base(both, true), "https://cn.example");
  // A null us_api_prefix falls back to api_prefix, even outside the mainland region.
  Json noUs{{"version", 9}, {"api_prefix", "https://cn.example"}, {"us_api_prefix", nullptr}};
  EXPECT_EQ(base(noUs, false), "https://cn.example");
  // Waits for the background configuration fetch, so that it does not run on into the end of the
  // test.
  test::run([]() -> Task<void> { co_await awaitBackgroundConfigFetchForTests(); });
}

TEST_F(ApiClientTest, TimeoutsAreSixtySecondsUnlessGiven) {
  auto timeouts = test::run([]() -> Task<std::pair<HttpClientOptions, HttpClientOptions>> {
    auto standard = co_await getApi();
    // One option sets both limits: three seconds become 3000 ms for connecting and for receiving.
    ApiOptions options{.timeout = std::chrono::seconds(3)};
    auto shorter = co_await getApi(options);
    co_return std::pair{standard->options(), shorter->options()};
  });
  EXPECT_EQ(timeouts.first.connectTimeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(timeouts.first.receiveTimeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(timeouts.second.connectTimeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(timeouts.second.receiveTimeout, std::chrono::milliseconds(3000));
}

// Walks through the reply forms. Only the number 0 is success, and a success without data gives
// null. A failure code is always compared as text, so 7 becomes "7" and a missing code "null". The
// silence switch lets code 5 through with its data 9.
TEST_F(ApiClientTest, EnvelopeReplies) {
  signIn("a1", "r1");
  struct Case {
    std::string body;
    Json extra;
    // If set, the case expects success with this data; otherwise `code` and `message` describe the
    // expected failure.
    std::optional<Json> data;         // success
    std::optional<std::string> code;  // failure code
    std::string message;
  } cases[] = {
      {R"({"code":0,"data":{"a":1}})", Json::object(), Json{{"a", 1}}, {}, ""},
      {R"({"code":0})", Json::object(), Json(nullptr), {}, ""},
      {R"({"code":7,"message":"m"})", Json::object(), {}, "7", "m"},
      {R"({"code":5,"data":9})", Json{{"silence", true}}, Json(9), {}, ""},
      {R"({"data":1})", Json::object(), {}, "null", ""},
      {R"({"code":"0","data":1})", Json::object(), {}, "0", ""},
      {R"({"code":"1003"})", Json::object(), {}, "1003", ""},
  };
  for (const auto& c : cases) {
    // Replaces the route in each round, so the same path gives the next body.
    reply("/api/thing", c.body);
    auto outcome = get("/api/thing", c.extra);
    if (c.data) {
      ASSERT_TRUE(outcome.response) << c.body;
      EXPECT_EQ(outcome.response->data, *c.data) << c.body;
    } else {
      ASSERT_TRUE(outcome.error) << c.body;
      EXPECT_EQ(httpErrorCode(*outcome.error), c.code) << c.body;
      EXPECT_EQ(outcome.error->message(), c.message) << c.body;
      Json body = Json::parse(c.body);
      // The error's value has all three members even if the reply left some out: {"data":1} gives
      // code "null", data 1 and message null.
      EXPECT_EQ(*outcome.error->value(),
                (Json{{"code", *c.code}, {"data", body.value("data", Json())}, {"message", body.value("message", Json())}}));
    }
  }
  EXPECT_EQ(service_->refreshCount(), 0) << "a code 1003 sent as text is not the expiry";

  // useOrigin passes the reply unchanged, whatever the code.
  reply("/api/raw", R"({"code":42,"data":"x"})");
  auto raw = get("/api/raw", Json{{"useOrigin", true}});
  ASSERT_TRUE(raw.response);
  EXPECT_EQ(raw.response->statusCode, 200);
  EXPECT_EQ(raw.response->json(), Json::parse(R"({"code":42,"data":"x"})"));

  // A body that is not an envelope fails with what went wrong, without a code.
  service_->setRoute("GET", "/api/text", [](const LoopbackRequest&) { return LoopbackResponse::text("hello"); });
  auto text = get("/api/text");
  ASSERT_TRUE(text.error);
  EXPECT_EQ(httpErrorCode(*text.error), std::nullopt);

  // Statuses outside 2xx pass unchanged, without reading the envelope.
  service_->setRoute("GET", "/api/down", [](const LoopbackRequest&) {
    return LoopbackResponse::json(R"({"code":0,"data":1})", 502);
  });
  auto down = get("/api/down");
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->kind(), HttpErrorKind::status);
  EXPECT_EQ(down.error->statusCode(), 502);
  EXPECT_EQ(httpErrorCode(*down.error), std::nullopt);
}

TEST_F(ApiClientTest, HeadersAndMissingRecord) {
  reply("/api/thing", R"({"code":0,"data":1})");
  service_->setRoute("POST", "/api/open", [](const LoopbackRequest&) { return LoopbackResponse::json(R"({"code":0})"); });

  // No record: nothing is sent.
  setPref("current_uid", "u1");
  auto missing = get("/api/thing");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(httpErrorCode(*missing.error), "400");
  EXPECT_EQ(missing.error->message(), "api send exception");
  EXPECT_EQ(*missing.error->value(), (Json{{"code", 400}}));
  // The record is valid JSON but not an object, and counts as missing too.
  setPref("webview__auth_token_u1", "[1]");
  EXPECT_EQ(httpErrorCode(*get("/api/thing").error), "400");
  // Neither failure may have reached the service; they come from the client itself.
  EXPECT_EQ(apiRequests().size(), 0u);

  signIn("a1", "r1");
  // The language is switched between the two requests, to show that each one carries the setting
  // in force when it is sent.
  LocaleSettings::instance().setLocale(AppLocale::zh);
  ASSERT_TRUE(get("/api/thing").response);
  LocaleSettings::instance().setLocale(AppLocale::en);
  auto open = HttpRequest::make("POST", "/api/open");
  // skipAuth leaves out the authorization header although a token is stored.
  open.extra["skipAuth"] = true;
  send(open);
  auto seen = apiRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-user-lang"), "zh");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(seen[1].header("x-user-lang"), "en");
  EXPECT_FALSE(seen[1].hasHeader("authorization"));
}

TEST_F(ApiClientTest, ExpiredTokenRefreshesBothRecordsAndResends) {
  signIn("old", "r1");
  // From here on the service answers the token "old" with code 1003, which sets off the refresh.
  service_->expireAccessToken();
  service_->setRoute("POST", "/api/thing", [](const LoopbackRequest& r) {
    // Echoes body and query, so the outcome shows whether the resent request still carried both.
    return FakeWebService::envelope(0, Json{{"echo", r.body}, {"query", r.query()}});
  });
  auto request = HttpRequest::make("POST", "/api/thing");
  request.setJson({{"x", 1}});
  request.addQuery("q", "v");
  auto outcome = send(request);
  ASSERT_TRUE(outcome.response) << (outcome.error ? outcome.error->message() : "");
  EXPECT_EQ(outcome.response->data, (Json{{"echo", R"({"x":1})"}, {"query", "q=v"}}));
  EXPECT_EQ(service_->refreshCount(), 1);

  auto seen = apiRequests();
  // The three are the first attempt with the old token, the refresh, and the resend with the new
  // token.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer old");
  EXPECT_EQ(seen[1].path(), "/api/refresh-token");
  // The refresh is sent without the expired access token; the refresh token travels in the body.
  EXPECT_FALSE(seen[1].hasHeader("authorization"));
  EXPECT_EQ(Json::parse(seen[1].body), (Json{{"refresh_token", "r1"}}));
  EXPECT_EQ(seen[2].header("authorization"), "Bearer " + service_->accessToken());

  // This record holds the pair alone, while the one below also keeps expires_in from the sign-in.
  EXPECT_EQ(Json::parse(*pref("auth_tokenu1")),
            (Json{{"access_token", service_->accessToken()}, {"refresh_token", service_->refreshToken()}}));
  EXPECT_EQ(Json::parse(*pref("webview__auth_token_u1")),
            (Json{{"access_token", service_->accessToken()}, {"refresh_token", service_->refreshToken()},
                  {"expires_in", 3600}}))
      << "the record the requests read carries the new pair and keeps its other members";

  // The next request goes straight through with the new token.
  ASSERT_TRUE(send(request).response);
  EXPECT_EQ(service_->refreshCount(), 1);
}

TEST_F(ApiClientTest, FailedRefreshGives401WithoutLooping) {
  signIn("old", "r1");
  service_->expireAccessToken();
  reply("/api/thing", R"({"code":0,"data":1})");
  // The refresh endpoint itself answers 1003: it is not refreshed again.
  service_->failRefresh(Json{{"code", 1003}, {"message", "expired too"}});
  auto outcome = get("/api/thing");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(httpErrorCode(*outcome.error), "401");
  EXPECT_EQ(*outcome.error->value(), (Json{{"code", 401}}));
  // The code is 401, but the response attached to the error is the original one with 1003, so a
  // caller can still see what the service said.
  ASSERT_NE(outcome.error->response(), nullptr) << "the first reply is attached";
  EXPECT_EQ(Json::parse(outcome.error->body())["code"], 1003);
  EXPECT_EQ(service_->refreshCount(), 1);
  // After a failed refresh the request is not sent again.
  EXPECT_EQ(service_->countRequests("/api/thing"), 1u);
  // The failed exchange must leave the stored token as it was and must not create the second
  // record.
  EXPECT_EQ(Json::parse(*pref("webview__auth_token_u1"))["access_token"], "old");
  EXPECT_FALSE(pref("auth_tokenu1"));

  // A retry that meets 1003 again is not refreshed a second time.
  service_->failRefresh(Json{{"code", 0}, {"data", {{"access_token", "bogus"}, {"refresh_token", "r2"}}}});
  auto again = get("/api/thing");
  ASSERT_TRUE(again.response == std::nullopt);
  EXPECT_EQ(httpErrorCode(*again.error), "401") << "the retry is rejected as unauthorised by the fake";
  EXPECT_EQ(service_->refreshCount(), 2);
  // One request from the first part, then the new attempt and its resend with "bogus" make three.
  // The refresh count rises only from 1 to 2, so the resend did not start another refresh.
  EXPECT_EQ(service_->countRequests("/api/thing"), 3u);
}

// Without a refresh token there is nothing to exchange, yet the request is sent once more with the
// same token and fails again: two requests, no refresh.
TEST_F(ApiClientTest, RecordWithoutRefreshTokenResendsUnchanged) {
  setPref("current_uid", "u1");
  setPref("webview__auth_token_u1", R"({"access_token":"old"})");
  // The record was written by hand and not by signIn, so the service has to be told which tokens
  // belong to it before they can expire.
  service_->setTokens("old", "r1");
  service_->expireAccessToken();
  reply("/api/thing", R"({"code":0,"data":1})");
  auto outcome = get("/api/thing");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(service_->refreshCount(), 0);
  EXPECT_EQ(service_->countRequests("/api/thing"), 2u);
}

constexpr int kRequests = 6;

class ConcurrentRefreshTest : public test::ApiTest {
 protected:
  test::FakeWebServiceOptions serviceOptions() override {
    test::FakeWebServiceOptions options;
    // The delay keeps the refresh open long enough for the other expired replies to arrive while
    // it is still running.
    options.refreshDelay = std::chrono::milliseconds(100);
    return options;
  }
};

TEST_F(ConcurrentRefreshTest, ConcurrentExpiriesShareOneRefresh) {
  // This fixture does not package the service in SetUp, so its tests do it themselves.
  packageFakeService();
  signIn("old", "r1");
  service_->expireAccessToken();
  service_->setRoute("GET", "/api/thing", [](const LoopbackRequest& r) {
    return FakeWebService::envelope(0, r.query());
  });
  auto results = test::run([]() -> Task<std::vector<Outcome>> {
    auto client = co_await getApi();
    // Each coroutine holds a share of the client, so it stays alive until the last request has
    // finished.
    auto shared = std::shared_ptr<HttpClient>(std::move(client));
    auto outcomes = std::make_shared<std::vector<Outcome>>(kRequests);
    auto left = std::make_shared<int>(kRequests);
    auto done = std::make_shared<AsyncEvent>();
    for (int i = 0; i < kRequests; ++i) {
      // Everything is passed as a parameter and nothing is captured: parameters are copied into
      // the coroutine's frame, while captures would die with the temporary lambda at the end of
      // this statement.
      spawn([](std::shared_ptr<HttpClient> c, int i, std::shared_ptr<std::vector<Outcome>> out, std::shared_ptr<int> left,
               std::shared_ptr<AsyncEvent> done) -> Task<void> {
        auto request = HttpRequest::make("GET", "/api/thing");
        request.addQuery("i", std::to_string(i));
        try {
          auto response = co_await c->send(std::move(request));
          (*out)[i].response = std::move(response);
        } catch (const HttpError& e) {
          (*out)[i].error = e;
        }
        // A plain counter without a lock, so the coroutines have to be resumed one at a time on
        // the same loop. The last one to finish, with or without an error, sets the event.
        if (--*left == 0) done->set();
      }(shared, i, outcomes, left, done));
    }
    co_await done->wait();
    co_return *outcomes;
  });
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i].response) << i;
    // Each slot must hold the answer to its own query, such as "i=3" in slot 3, so that shared
    // waiting does not mix up replies.
    EXPECT_EQ(results[i].response->data, Json("i=" + std::to_string(i)));
  }
  EXPECT_EQ(service_->refreshCount(), 1);
  EXPECT_EQ(service_->countRequests("/api/refresh-token"), 1u);
  // Six first attempts with the expired token and six resends make twelve.
  EXPECT_EQ(service_->countRequests("/api/thing"), 2u * kRequests);
}

// Sends GET `path` on its own coroutine; `done` is set when it has finished.
void sendInBackground(std::string path, std::shared_ptr<Outcome> out, std::shared_ptr<AsyncEvent> done) {
  // The arguments are moved into the coroutine's frame, so the caller may return while the request
  // is still running.
  spawn([](std::string path, std::shared_ptr<Outcome> out, std::shared_ptr<AsyncEvent> done) -> Task<void> {
    auto result = co_await sendApi(HttpRequest::make("GET", path));
    *out = std::move(result);
    done->set();
  }(std::move(path), std::move(out), std::move(done)));
}

// A request whose expired-token reply arrives after another request has
// already refreshed only resends with the new token.
TEST_F(ApiClientTest, LateExpiryAfterAnotherRefreshOnlyResends) {
  signIn("old", "r1");
  service_->expireAccessToken();
  service_->setRoute("GET", "/api/thing", [](const LoopbackRequest&) { return FakeWebService::envelope(0, 7); });
  auto gate = std::make_shared<test::LoopbackGate>();
  // Has to be set before the first request is sent, since it catches whichever reply to this path
  // comes next.
  service_->holdNextReply("/api/thing", gate);
  auto late = std::make_shared<Outcome>();
  auto early = std::make_shared<Outcome>();
  test::run([&]() -> Task<void> {
    auto lateDone = std::make_shared<AsyncEvent>();
    sendInBackground("/api/thing", late, lateDone);
    // Makes sure that the held reply belongs to the first request. Without the wait, the second
    // one could reach the service first and be held instead.
    co_await test::waitUntil([&] { return gate->arrived() == 1; });
    // The second request meets the expiry, refreshes and resends meanwhile.
    auto first = co_await sendApi(HttpRequest::make("GET", "/api/thing"));
    *early = std::move(first);
    gate->open();
    co_await lateDone->wait();
  });
  ASSERT_TRUE(early->response);
  ASSERT_TRUE(late->response) << (late->error ? late->error->message() : "");
  EXPECT_EQ(late->response->data, Json(7));
  EXPECT_EQ(service_->refreshCount(), 1);
  // Each of the two requests was sent once with the old token and once with the new one.
  EXPECT_EQ(service_->countRequests("/api/thing"), 4u);
  auto things = apiRequests();
  // The held request finishes last, so the last entry is its resend, which must carry the token
  // the other request obtained.
  EXPECT_EQ(things.back().header("authorization"), "Bearer " + service_->accessToken());
}

// The account that sent the request owns the refresh: switching accounts
// while the exchange runs stores the new pair under the sender's account.
TEST_F(ApiClientTest, AccountSwitchDuringRefreshKeepsTokensWithTheirAccount) {
  signIn("old", "r1");
  const std::string other = R"({"access_token":"b-access","refresh_token":"b-refresh"})";
  // The second account already has a record, so a pair written to the wrong account would show as
  // a change.
  setPref("webview__auth_token_u2", other);
  service_->expireAccessToken();
  reply("/api/thing", R"({"code":0,"data":"ok"})");
  auto gate = std::make_shared<test::LoopbackGate>();
  // Holds the reply to the refresh, which leaves the exchange open while the account is switched.
  service_->holdNextReply("/api/refresh-token", gate);
  auto outcome = std::make_shared<Outcome>();
  test::run([&]() -> Task<void> {
    auto done = std::make_shared<AsyncEvent>();
    sendInBackground("/api/thing", outcome, done);
    // The exchange has reached the service by now, so the switch below falls between its request
    // and its reply.
    co_await test::waitUntil([&] { return gate->arrived() == 1; });
    co_await setPrefStringValue("current_uid", "u2");
    gate->open();
    co_await done->wait();
  });
  ASSERT_TRUE(outcome->response) << (outcome->error ? outcome->error->message() : "");
  EXPECT_EQ(outcome->response->data, Json("ok")) << "resent with the sender's new token";
  Json pair{{"access_token", service_->accessToken()}, {"refresh_token", service_->refreshToken()}};
  EXPECT_EQ(Json::parse(*pref("auth_tokenu1")), pair);
  EXPECT_EQ(Json::parse(*pref("webview__auth_token_u1"))["access_token"], service_->accessToken());
  // The other account's record is compared as text and must be untouched, and no second record may
  // appear for it.
  EXPECT_EQ(pref("webview__auth_token_u2"), other);
  EXPECT_FALSE(pref("auth_tokenu2"));
}

TEST_F(ApiClientTest, RequestSummaryCarriesNoTokens) {
  // The access, refresh and query tokens all start with "secret", so a single search of the output
  // covers the three.
  signIn("secret-access", "secret-refresh");
  service_->setRoute("GET", "/api/thing", [](const LoopbackRequest&) {
    return LoopbackResponse::json(R"({"code":3,"message":"nope"})");
  });
  // Capturing has to start before the request and end after it, because the summary is printed
  // while sending.
  testing::internal::CaptureStdout();
  auto request = HttpRequest::make("GET", "/api/thing");
  request.addQuery("access_token", "secret-query");
  auto outcome = send(request);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome.error);
  // Path and message must be there; otherwise a client that prints nothing would pass the search
  // for tokens as well.
  EXPECT_NE(printed.find("/api/thing"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"nope\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
}

// The fake's other routes, as later callers use them.
TEST_F(ApiClientTest, FakeSyncTokenChannelAndReleases) {
  signIn("a1", "r1");
  auto take = HttpRequest::make("POST", "/api/sync/token");
  take.setJson({{"channel", "0"}});
  auto taken = send(take);
  ASSERT_TRUE(taken.response);
  EXPECT_EQ(service_->lastSyncTokenBody(), (Json{{"channel", "0"}}));
  // The service now acts as if another holder had the sync token, so the same request is refused
  // with 1009.
  service_->holdSyncTokenElsewhere(true);
  auto refused = send(take);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(httpErrorCode(*refused.error), "1009");
  ASSERT_TRUE(send(HttpRequest::make("DELETE", "/api/sync/token")).response);
  // The refused attempt is not counted, so only the first one shows.
  EXPECT_EQ(service_->syncTokenTakes(), 1);
  EXPECT_EQ(service_->syncTokenReleases(), 1);

  // Files: upload, read back, missing file, folder removal.
  auto upload = HttpRequest::make("POST", "/api/sync/channel");
  upload.setMultipart(MultipartBody{}.field("key", "pages/p1/data.json").fileFromBytes("file", "{\"v\":1}", "data.json"));
  ASSERT_TRUE(send(upload).response);
  auto read = HttpRequest::make("GET", "/api/sync/channel");
  read.addQuery("key", "pages/p1/data.json");
  read.responseType = ResponseType::bytes;
  // The file's content is not an envelope, so it has to be passed on unchanged.
  read.extra["useOrigin"] = true;
  auto file = send(read);
  ASSERT_TRUE(file.response);
  EXPECT_EQ(file.response->body, "{\"v\":1}");
  auto gone = HttpRequest::make("DELETE", "/api/sync/channel");
  // Removes the whole folder, and pages/p1/data.json with it, which the next read relies on.
  gone.addQuery("key", "pages");
  gone.addQuery("recursive", "true");
  ASSERT_TRUE(send(gone).response);
  auto missing = send(read);
  // A missing file comes back as an ordinary response with the error in its body, because the read
  // uses useOrigin.
  ASSERT_TRUE(missing.response);
  EXPECT_NE(missing.response->body.find("Failed to get file"), std::string::npos);
  auto escape = HttpRequest::make("GET", "/api/sync/channel");
  // A key that leads out of the storage folder is answered with code 400.
  escape.addQuery("key", "../outside");
  EXPECT_EQ(httpErrorCode(*send(escape).error), "400");

  service_->setReleases(Json{{"macos", {{"appcastUrl", "https://h/appcast.xml"}}}});
  auto releases = HttpRequest::make("GET", "/api/app/releases");
  releases.extra["skipAuth"] = true;
  auto got = send(releases);
  ASSERT_TRUE(got.response);
  EXPECT_EQ((*got.response->data)["macos"]["appcastUrl"], "https://h/appcast.xml");
}

}  // namespace
}  // namespace vellari

namespace vellari {
namespace {

// Calls the refresh directly, without a request that expired first. The fixture's delay of 100 ms
// keeps the first exchange open while the other two calls join it, so the service sees one.
TEST_F(ConcurrentRefreshTest, ConcurrentRefreshCallsShareOneExchange) {
  packageFakeService();
  signIn("old", "r1");
  test::run([]() -> Task<void> {
    auto left = std::make_shared<int>(3);
    auto done = std::make_shared<AsyncEvent>();
    for (int i = 0; i < 3; ++i) {
      spawn([](std::shared_ptr<int> left, std::shared_ptr<AsyncEvent> done) -> Task<void> {
        co_await refreshTokenService();
        // The event is set by the last of the three, so the checks run after every caller has
        // returned.
        if (--*left == 0) done->set();
      }(left, done));
    }
    co_await done->wait();
  });
  EXPECT_EQ(service_->refreshCount(), 1);
  EXPECT_EQ(Json::parse(*pref("auth_tokenu1"))["access_token"], service_->accessToken());
}

}  // namespace
}  // namespace vellari
