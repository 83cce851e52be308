#include "plugins/common/provider_http.h"

#include "plugins/common/checked_request.h"
#include "support/loopback_http_server.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"

namespace vellari {
namespace {

class ProviderHttpTest : public test::AppTest {
 protected:
  test::LoopbackHttpServer server{[](const test::LoopbackRequest& req) {
    if (req.path() == "/redirect") return test::LoopbackResponse::redirect(302, "/elsewhere");
    if (req.path() == "/missing") return test::LoopbackResponse::text("<Error>NoSuchKey</Error>", 404);
    if (req.path() == "/denied") return test::LoopbackResponse::text("denied", 401);
    return test::LoopbackResponse::text("abcdefgh");
  }};

  // A checked request from a new provider client: the status, or the status
  // of the HttpError (-1 without a reply).
  int send(const std::string& method, const std::string& path, std::set<int> allowed = {},
           std::string* body = nullptr) {
    return test::run([&]() -> Task<int> {
      auto client = makeProviderHttpClient();
      HttpRequest request = HttpRequest::make(method, server.url(path));
      request.responseType = ResponseType::bytes;
      int status = 0;
      try {
        HttpResponse response = co_await checkedRequest(*client, std::move(request), allowed);
        if (body) *body = response.body;
        status = response.statusCode;
      } catch (const HttpError& e) {
        if (body) *body = e.body();
        status = e.response() ? -e.statusCode() : -1;
      }
      co_return status;
    });
  }
};

TEST_F(ProviderHttpTest, CheckedRequestsRaiseForRefusedStatusesOnly) {
  std::string body;
  EXPECT_EQ(send("GET", "/ok", {}, &body), 200);
  EXPECT_EQ(body, "abcdefgh");
  // A redirect that is not followed is handed back.
  EXPECT_EQ(send("PUT", "/redirect"), 302);
  EXPECT_EQ(send("GET", "/missing", {404}), 404);
  EXPECT_EQ(send("GET", "/missing", {}, &body), -404);
  EXPECT_EQ(body, "<Error>NoSuchKey</Error>");
  EXPECT_EQ(send("DELETE", "/denied", {404}), -401);
}

TEST_F(ProviderHttpTest, FaultsSitBelowEveryProviderClient) {
  test::ProviderHttpFaults faults;
  faults.answerStatus(1, 401, "refused");
  faults.failNth(2);
  faults.dropConnectionAt(3);
  faults.cutBody(4, 3);
  faults.answerStatus(5, 503);
  faults.answerStatus(6, 429);
  faults.answerStatus(7, 0);
  std::string body;
  EXPECT_EQ(send("GET", "/ok", {}, &body), -401);
  EXPECT_EQ(body, "refused");
  EXPECT_EQ(send("GET", "/ok"), -1);
  EXPECT_EQ(send("GET", "/ok"), -1);
  EXPECT_EQ(send("GET", "/ok", {}, &body), 200);
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(send("GET", "/ok"), -503);
  EXPECT_EQ(send("GET", "/ok", {429}), 429);
  // A reply without a status counts as 500.
  EXPECT_EQ(send("GET", "/ok"), -500);
  EXPECT_EQ(send("GET", "/ok"), 200);
  EXPECT_EQ(faults.requests().size(), 8u);
  // Only the dropped, the cut and the last request reached the server.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(ProviderHttpTest, FaultsEndWithTheirScope) {
  {
    test::ProviderHttpFaults faults;
    faults.failNth(1);
  }
  EXPECT_EQ(send("GET", "/ok"), 200);
}

// Every provider client ends silence: a peer that accepts and never
// answers, or answers the headers and stalls in the body, fails the request
// with the HTTP client's time-out; a large body that trickles in slowly but
// never pauses for the limit is not cut. The limits are the factory's
// settings (30 s to connect, 60 s of silence; shortened here).
TEST_F(ProviderHttpTest, SilenceEndsARequestAndASteadyTrickleDoesNot) {
  auto never = std::make_shared<test::LoopbackGate>();
  const std::string large(256 * 1024, 't');
  test::LoopbackHttpServer peer([&](const test::LoopbackRequest& req) {
    if (req.path() == "/silent") {
      auto reply = test::LoopbackResponse::text("never");
      reply.holdUntil = never;
      return reply;
    }
    auto reply = test::LoopbackResponse::text(large);
    if (req.path() == "/stalled") reply.stallAfterBodyBytes = 1000;
    if (req.path() == "/trickle") {
      reply.trickleBytes = 8192;
      reply.trickleEvery = std::chrono::milliseconds(25);  // 32 pieces: about 0.8 s
    }
    return reply;
  });
  EXPECT_EQ(providerHttpSettings().connectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(providerHttpSettings().idleTimeout, std::chrono::seconds(60));
  ProviderHttpSettings settings = providerHttpSettings();
  settings.idleTimeout = std::chrono::milliseconds(300);
  settings.retries = 0;
  setProviderHttpSettings(settings);
  auto outcome = [&](const std::string& path) {
    return test::run([&]() -> Task<std::string> {
      auto client = makeProviderHttpClient();
      HttpRequest request = HttpRequest::make("GET", peer.url(path));
      request.responseType = ResponseType::bytes;
      try {
        HttpResponse response = co_await checkedRequest(*client, std::move(request));
        co_return response.body == large ? "whole" : "cut";
      } catch (const HttpError& e) {
        co_return std::string(httpErrorKindName(e.kind())) + (e.transient() ? " (transient)" : "");
      }
    });
  };
  EXPECT_EQ(outcome("/silent"), "timed out (transient)");
  EXPECT_EQ(outcome("/stalled"), "timed out (transient)");
  EXPECT_EQ(outcome("/trickle"), "whole");
  never->open();
}

}  // namespace
}  // namespace vellari
