// Faults below every provider client, through the provider HTTP client
// factory: for the scope of one object, every provider HTTP client made
// meanwhile passes its requests through this plan first. Requests are
// counted over all those clients, from 1.
#pragma once

#include "net/http_client.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellari::test {

class ProviderHttpFaults {
 public:
  ProviderHttpFaults();
  ~ProviderHttpFaults();
  ProviderHttpFaults(const ProviderHttpFaults&) = delete;
  ProviderHttpFaults& operator=(const ProviderHttpFaults&) = delete;

  // The n-th request fails before it is sent, as a refused connection.
  void failNth(std::size_t n);
  // The n-th request is sent, and its connection drops before the reply
  // arrives (an HttpError without a reply).
  void dropConnectionAt(std::size_t n);
  // The n-th request is answered with `status` and `body` without reaching
  // the server; the request's own status check applies (status 0 is a reply
  // without a status).
  void answerStatus(std::size_t n, int status, std::string body = {});
  // The n-th request's reply body is cut to its first `keep` bytes.
  void cutBody(std::size_t n, std::size_t keep);

  // "<METHOD> <address>" of every request seen, in order.
  std::vector<std::string> requests() const;

  struct Fault {
    enum class Kind { fail, drop, status, cut } kind;
    int status = 0;
    std::string body;
    std::size_t keep = 0;
  };

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::size_t, Fault> faults;
    std::vector<std::string> requests;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<HttpInterceptor> previous_;
};

}  // namespace vellari::test
