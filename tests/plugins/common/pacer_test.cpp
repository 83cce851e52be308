/*
 * Checks the sending of provider requests with repeats: how a reply is classed, which requests may
 * be sent again, how long the waits between tries are and when the pacer gives up. A request goes
 * through pacedSend to a local server, while ProviderHttpFaults plants failures by request number
 * and records the requests and waits that the tests then count. The classification function is
 * passed in with the request and decides whether a reply is worth another try. Two tests move the
 * app's timer clock by hand, so waits and slow tries take almost no real time.
 */
#include "plugins/common/pacer.h"

#include "plugins/common/checked_request.h"
#include "plugins/common/provider_http.h"
#include "runtime/async.h"
#include "support/loopback_http_server.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vellari {
namespace {

using namespace std::chrono_literals;

TEST(ReplyClassTest, TheCommonReadingAndAProvidersRows) {
  // A row gives a status, the class to use and text to look for in the body. The 409 row has no
  // text and so asks nothing of the body.
  const ReplyRules drive = {{409, ReplyClass::missing, {}}, {403, ReplyClass::retryable, "rateLimitExceeded"}};
  struct Case {
    int status;
    std::string body;
    // The reading without rows, and below it the one with the two rows above, which change just
    // the 409 and the 403 with the matching reason.
    ReplyClass common;
    ReplyClass withRows;
  };
  const Case cases[] = {
      {200, "", ReplyClass::ok, ReplyClass::ok},
      {302, "", ReplyClass::ok, ReplyClass::ok},
      {404, "", ReplyClass::missing, ReplyClass::missing},
      {401, "", ReplyClass::unauthorized, ReplyClass::unauthorized},
      {429, "", ReplyClass::retryable, ReplyClass::retryable},
      {503, "", ReplyClass::retryable, ReplyClass::retryable},
      {500, "", ReplyClass::failed, ReplyClass::failed},
      {0, "", ReplyClass::failed, ReplyClass::failed},  // no status: 500
      {409, "", ReplyClass::failed, ReplyClass::missing},
      {403, R"({"reason":"rateLimitExceeded"})", ReplyClass::failed, ReplyClass::retryable},
      {403, R"({"reason":"forbidden"})", ReplyClass::failed, ReplyClass::failed},
  };
  for (const auto& c : cases) {
    HttpResponse reply;
    reply.statusCode = c.status;
    reply.body = c.body;
    EXPECT_EQ(classifyReply(reply, {}), c.common) << c.status << " " << c.body;
    EXPECT_EQ(classifyReply(reply, drive), c.withRows) << c.status << " " << c.body;
  }
}

TEST(ReplyClassTest, OnlyWhatIsSafeToRepeatIsRepeatable) {
  // Sending these twice is meant to leave the server as sending them once does. A second POST
  // could create twice, and a repeated MOVE no longer finds its source.
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PROPFIND", "MKCOL"})
    EXPECT_TRUE(isRepeatable(HttpRequest::make(method, "http://h/"))) << method;
  for (const char* method : {"POST", "PATCH", "MOVE", "COPY"})
    EXPECT_FALSE(isRepeatable(HttpRequest::make(method, "http://h/"))) << method;
  // The mark overrides the method both ways: a POST that just reads may be repeated, a PUT that
  // creates may not.
  auto read = HttpRequest::make("POST", "http://h/list");
  markRepeatable(read, true);
  EXPECT_TRUE(isRepeatable(read));
  auto create = HttpRequest::make("PUT", "http://h/new");
  markRepeatable(create, false);
  EXPECT_FALSE(isRepeatable(create));
}

class PacerTest : public test::AppTest {
 protected:
  // Answers 200 by itself, so other outcomes of paced() come from the planted faults.
  test::LoopbackHttpServer server{[](const test::LoopbackRequest&) { return test::LoopbackResponse::text("ok"); }};

  // The status of one paced request (-1: an HttpError without a reply).
  int paced(const std::string& method) {
    return test::run([&]() -> Task<int> {
      auto client = makeProviderHttpClient();
      HttpRequest request = HttpRequest::make(method, server.url("/x"));
      request.responseType = ResponseType::plain;
      // Stays -1 when pacedSend throws, as the handler below swallows the HttpError.
      int status = -1;
      std::function<ReplyClass(const HttpResponse&)> reading = [](const HttpResponse& r) {
        return classifyReply(r, {});
      };
      try {
        HttpResponse response = co_await pacedSend(*client, std::move(request), std::move(reading));
        status = response.statusCode;
      } catch (const HttpError&) {
      }
      co_return status;
    });
  }
};

// A request that is safe to repeat gets three more tries after a passing
// fault of the link; the fourth failure in a row is the answer.
TEST_F(PacerTest, RepeatsWhatIsSafeUpToThreeTimes) {
  struct Case {
    const char* name;
    // Plants the fault from request 1 on, for the given number of requests in a row.
    std::function<void(test::ProviderHttpFaults&, std::size_t times)> plant;
    int gaveUp;  // the status after every try failed
  };
  const Case cases[] = {
      {"503", [](test::ProviderHttpFaults& f, std::size_t n) { f.answerStatus(1, 503, "busy", n); }, 503},
      {"429", [](test::ProviderHttpFaults& f, std::size_t n) { f.answerStatus(1, 429, "slow", n); }, 429},
      {"dropped", [](test::ProviderHttpFaults& f, std::size_t n) { f.dropConnectionAt(1, n); }, -1},
      {"truncated", [](test::ProviderHttpFaults& f, std::size_t n) { f.truncateBody(1, n); }, -1},
      {"refused", [](test::ProviderHttpFaults& f, std::size_t n) { f.failNth(1, n); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      test::ProviderHttpFaults faults;
      // Tries 1 to 3 fail and the fourth meets no fault: four requests with three waits between
      // them.
      c.plant(faults, 3);
      EXPECT_EQ(paced("GET"), 200);
      EXPECT_EQ(faults.requests().size(), 4u);
      EXPECT_EQ(faults.retryWaits().size(), 3u);
    }
    {
      test::ProviderHttpFaults faults;
      // The fourth fault uses up the last try, so the caller gets that failure itself: the reply's
      // status, or the HttpError as -1.
      c.plant(faults, 4);
      EXPECT_EQ(paced("DELETE"), c.gaveUp);
      EXPECT_EQ(faults.requests().size(), 4u);
    }
    {
      // A create is never sent twice: the first answer stands.
      test::ProviderHttpFaults faults;
      c.plant(faults, 1);
      EXPECT_EQ(paced("POST"), c.gaveUp);
      EXPECT_EQ(faults.requests().size(), 1u);
    }
  }
  // A refusal is no passing fault.
  test::ProviderHttpFaults faults;
  faults.answerStatus(1, 403, "no");
  EXPECT_EQ(paced("GET"), 403);
  EXPECT_EQ(faults.requests().size(), 1u);
}

TEST_F(PacerTest, WaitsGrowAndFollowRetryAfterUpToAMinute) {
  test::ProviderHttpFaults faults;
  faults.answerStatus(1, 503, "busy", 3);
  EXPECT_EQ(paced("GET"), 200);
  auto waits = faults.retryWaits();
  ASSERT_EQ(waits.size(), 3u);
  // 1 s, 2 s, 4 s, each with up to half again at random.
  EXPECT_GE(waits[0], 1000ms);
  EXPECT_LE(waits[0], 1500ms);
  EXPECT_GE(waits[1], 2000ms);
  EXPECT_LE(waits[1], 3000ms);
  EXPECT_GE(waits[2], 4000ms);
  EXPECT_LE(waits[2], 6000ms);

  // Retry-After replaces the computed wait exactly, with no random part: 7 gives 7 s. Larger
  // values are cut to a minute. The last one would overflow 64-bit milliseconds if it were
  // multiplied by 1000 before the cut.
  test::ProviderHttpFaults told;
  told.answerStatus(1, 503, "busy", 1, HttpHeaders{{"Retry-After", "7"}});
  told.answerStatus(2, 429, "slow", 1, HttpHeaders{{"Retry-After", "3600"}});
  told.answerStatus(3, 429, "slow", 1, HttpHeaders{{"Retry-After", "99999999999999999"}});
  EXPECT_EQ(paced("GET"), 200);
  EXPECT_EQ(told.retryWaits(), (std::vector<std::chrono::milliseconds>{7s, 60s, 60s}));
}

// The waits run on the app's timers: with the manual clock a repeat goes
// out only once the clock has passed the wait.
TEST_F(PacerTest, TheWaitRunsOnTheAppClock) {
  // The manual clock outlasts the run, so it is switched back below, before the checks.
  TimerClock::useManualForTests(true);
  ProviderHttpSettings settings = providerHttpSettings();
  // Has the pacer sit out the wait on the clock, which is what this test is about.
  settings.waitBeforeRetry = true;
  setProviderHttpSettings(settings);
  test::ProviderHttpFaults faults;
  faults.answerStatus(1, 503, "busy", 1, HttpHeaders{{"Retry-After", "5"}});
  int status = test::run([&]() -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    // 0 means no answer yet; drive polls it to learn that send has its reply.
    int status = 0;
    auto send = [&]() -> Task<void> {
      auto client = makeProviderHttpClient();
      HttpRequest r = HttpRequest::make("GET", server.url("/x"));
      r.responseType = ResponseType::plain;
      std::function<ReplyClass(const HttpResponse&)> reading = [](const HttpResponse& x) { return classifyReply(x, {}); };
      HttpResponse reply = co_await pacedSend(*client, std::move(r), std::move(reading));
      status = reply.statusCode;
    };
    auto drive = [&]() -> Task<void> {
      // The wait must be recorded before the clock moves, or part of the 4.9 s could pass before
      // the pacer starts to wait.
      std::function<bool()> waiting = [&] { return faults.retryWaits().size() == 1; };
      co_await test::waitUntil(waiting);
      // 4900 of 5000 ms have passed, so the repeat must still be held back; the later 100 ms
      // complete the wait.
      TimerClock::advanceForTests(4900ms);
      // Gives a repeat that went out too early the time to show up in the count.
      co_await sleepFor(50ms);
      EXPECT_EQ(faults.requests().size(), 1u) << "the repeat went out before its wait";
      TimerClock::advanceForTests(100ms);
      std::function<bool()> answered = [&] { return status != 0; };
      co_await test::waitUntil(answered);
    };
    // Runs both coroutines at once and goes on when both are done. One after the other would hang,
    // as send waits for the clock that drive moves.
    co_await (send() && drive());
    co_return status;
  });
  TimerClock::useManualForTests(false);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(faults.requests().size(), 2u);
}

// A repeat starts only when it would end within 90 s of the first try, a
// try taking as long as the last: after a try that took a minute (a silent
// target's idle limit) the request ends; after one of 20 s it is repeated.
TEST_F(PacerTest, ARepeatMustEndWithinTheBudget) {
  struct Case {
    std::chrono::seconds firstTry;
    std::size_t requests;
  };
  // A 60 s try, a wait of at least 1 s and another 60 s make over 120 s, so one request is sent.
  // With 20 s the sum is at most 20 + 1.5 + 20 = 41.5 s, which fits; the later tries are answered
  // at once, so all four go out.
  for (const Case c : {Case{std::chrono::seconds(60), 1}, Case{std::chrono::seconds(20), 4}}) {
    SCOPED_TRACE(c.firstTry.count());
    TimerClock::useManualForTests(true);
    auto gate = std::make_shared<test::LoopbackGate>();
    // Answers 503 to each request but holds the reply until the gate opens. The handler owns a
    // share of the gate, which keeps it alive as long as the server may need it.
    test::LoopbackHttpServer busy([gate](const test::LoopbackRequest&) {
      auto reply = test::LoopbackResponse::text("busy", 503);
      reply.holdUntil = gate;
      return reply;
    });
    int status = test::run([&]() -> Task<int> {
      using namespace boost::asio::experimental::awaitable_operators;
      int status = 0;
      auto send = [&]() -> Task<void> {
        auto client = makeProviderHttpClient();
        HttpRequest r = HttpRequest::make("GET", busy.url("/x"));
        std::function<ReplyClass(const HttpResponse&)> reading = [](const HttpResponse& x) {
          return classifyReply(x, {});
        };
        HttpResponse reply = co_await pacedSend(*client, std::move(r), std::move(reading));
        status = reply.statusCode;
      };
      auto drive = [&]() -> Task<void> {
        std::function<bool()> arrived = [&] { return gate->arrived() == 1; };
        // The request must have reached the server before the clock jumps, or the time would not
        // count toward the first try.
        co_await test::waitUntil(arrived);
        TimerClock::advanceForTests(c.firstTry);  // the first try takes this long
        gate->open();
        // Nothing moves the clock from here on, so the repeats in the 20 s case depend on their
        // waits not being sat out.
        std::function<bool()> answered = [&] { return status != 0; };
        co_await test::waitUntil(answered);
      };
      co_await (send() && drive());
      co_return status;
    });
    TimerClock::useManualForTests(false);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(busy.requestCount(), c.requests);
  }
  // The sum decides: 30 + 1 + 30 = 61 s is within the 90 s, 60 + 1 + 60 = 121 s is not.
  EXPECT_TRUE(repeatFitsBudget(std::chrono::seconds(30), std::chrono::seconds(1), std::chrono::seconds(30)));
  EXPECT_FALSE(repeatFitsBudget(std::chrono::seconds(60), std::chrono::seconds(1), std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vellari
