// Faults below every provider client, through the provider HTTP client
// factory: for the scope of one object, every provider HTTP client made
// meanwhile passes its requests through this plan first. Requests are
// counted over all those clients, from 1, and a repeat that the pacer sends
// counts as a request of its own: a fault planted for `times` requests hits
// a request and its next times - 1 repeats (everyTry() covers all of them).
//
// Tests run with the pacer's waits off (the repeats follow at once, see
// useTestPacing); a test that wants the waits turns them on itself.
#pragma once

#include "net/http_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vellari::test {

// The provider HTTP settings that every test starts from: the real limits,
// with the pacer's waits off. They hold from the start of every program that
// links this file, and AppTest applies them again before and after each
// test.
void useTestPacing();

class ProviderHttpFaults {
 public:
  ProviderHttpFaults();
  ~ProviderHttpFaults();
  ProviderHttpFaults(const ProviderHttpFaults&) = delete;
  ProviderHttpFaults& operator=(const ProviderHttpFaults&) = delete;

  // How many requests one call of a repeatable request may make: the first
  // try and every repeat the pacer allows.
  static std::size_t everyTry();

  // The n-th request fails before it is sent, as a refused connection.
  void failNth(std::size_t n, std::size_t times = 1);
  // The n-th request is sent, and its connection drops before the reply
  // arrives (an HttpError without a reply).
  void dropConnectionAt(std::size_t n, std::size_t times = 1);
  // The n-th request is answered with `status` and `body` without reaching
  // the server; the request's own status check applies (status 0 is a reply
  // without a status).
  void answerStatus(std::size_t n, int status, std::string body = {}, std::size_t times = 1,
                    HttpHeaders headers = {});
  // The n-th request, and every repeat the pacer sends of it, is answered
  // with `status` and `body`: a refusal that lasts. A request that is not
  // repeated meets it once, and the requests after it do not.
  void answerStatusEveryTry(std::size_t n, int status, std::string body = {});
  // The n-th request's reply body is cut to its first `keep` bytes, and the
  // reply handed on as if it were whole.
  void cutBody(std::size_t n, std::size_t keep);
  // The n-th request's reply breaks off in the body, as curl reports a
  // connection closed before the announced length arrived.
  void truncateBody(std::size_t n, std::size_t times = 1);
  // From now on about one request in `oneIn` meets a fault drawn from a
  // 503, a 429, a dropped connection and a body that breaks off, from a
  // fixed seed; 0 turns the random faults off.
  void failRandomly(std::size_t oneIn, std::uint64_t seed);
  // How many requests met a random fault.
  std::size_t randomFaults() const;
  // From now on every request goes to `origin` (scheme://host:port) with its
  // own path and query: a peer that misbehaves in a way the fault plan
  // cannot (silence, a stalled body). Empty: the request's own address.
  void rerouteTo(std::string origin);
  // As rerouteTo, from the first request for whose "<METHOD> <address>"
  // `when` holds (that request included) on; `when` sees every request
  // until then, in order, on the app loop. nullptr ends the rerouting.
  void rerouteWhen(std::function<bool(const std::string& request)> when, std::string origin);

  // "<METHOD> <address>" of every request seen, in order.
  std::vector<std::string> requests() const;
  // The waits the pacer chose before its repeats, in order.
  std::vector<std::chrono::milliseconds> retryWaits() const;

  struct Fault {
    enum class Kind { fail, drop, status, cut, truncate } kind;
    int status = 0;
    std::string body;
    std::size_t keep = 0;
    HttpHeaders headers;
    bool everyTry = false;
  };

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::size_t, Fault> faults;
    std::vector<std::string> requests;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t oneIn = 0;
    std::mt19937_64 random;
    std::size_t randomFaults = 0;
    std::string origin;
    std::function<bool(const std::string&)> rerouteWhen;
    // The lasting fault of the request whose repeats may follow.
    std::optional<Fault> lasting;
  };
  void plant(std::size_t n, std::size_t times, const Fault& fault);
  std::shared_ptr<State> state_;
  std::shared_ptr<HttpInterceptor> previous_;
};

}  // namespace vellari::test
