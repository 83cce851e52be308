// A web-authentication sheet for tests: records each authorisation address
// and callback scheme, and answers with the callback a scripted responder
// builds (by default: the provider accepted, code "code-1", the state echoed).
#pragma once

#include "vellari/platform/web_auth.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vellari::test {

class FakeWebAuthSheet : public platform::WebAuthSheet {
 public:
  struct Call {
    std::string url;
    std::string callbackScheme;
  };
  // Gives the callback address for an authorisation address, or throws
  // (for example platform::PlatformError("CANCELED", ...)).
  using Responder = std::function<std::string(const Call& call)>;

  void authenticate(const std::string& url, const std::string& callbackScheme,
                    platform::Completion<std::string> done) override;

  std::vector<Call> calls();
  Responder respond = acceptWith({{"code", "code-1"}});

  // A responder whose callback is "<scheme>://oauth2redirect?" + params,
  // plus the request's "state" when it had one and params do not set it.
  static Responder acceptWith(std::map<std::string, std::string> params);

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The query parameters of an address, decoded.
std::map<std::string, std::string> queryParameters(const std::string& url);
// The query parameter names in the order they appear.
std::vector<std::string> queryNames(const std::string& url);

}  // namespace vellari::test
