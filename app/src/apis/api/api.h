// The client of the app's own web service: one factory of HTTP clients whose
// interceptor adds the language and authorisation headers, unwraps the reply
// envelope {code, message, data}, refreshes an expired access token once and
// resends; plus the token records in the settings store.
#pragma once

#include "net/http_client.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vellari {

// Default connect and receive time-out of web-service clients.
inline constexpr std::chrono::seconds kApiDefaultTimeout{60};

// Envelope code of an expired access token.
inline constexpr int kApiTokenExpiredCode = 1003;

struct ApiOptions {
  std::chrono::seconds timeout = kApiDefaultTimeout;
};

// A new client for the web service. Its base address is the configuration's
// "us_api_prefix" outside mainland China (falling back to "api_prefix" when
// that is null) and "api_prefix" in mainland China. Fails (AppException
// "system") when there is no configuration or no base address.
//
// Request flags in HttpRequest::extra: skipAuth (no authorization header),
// skipRefresh (code 1003 does not refresh), silence (a non-zero code passes
// the envelope's data on as success), useOrigin (the reply passes unchanged).
// A successful reply carries the envelope's "data" in HttpResponse::data.
// Failures are HttpError; see httpErrorCode for their code.
Task<std::unique_ptr<HttpClient>> getApi(ApiOptions options = {});

// Exchanges the current account's refresh token for a new pair and stores
// it. Does nothing when the record has no refresh token; fails when there is
// no record or the exchange fails. Concurrent callers share one exchange.
Task<void> refreshTokenService();
// The same for the account `uid`: the new pair is stored under `uid` even when
// another account has become current meanwhile.
Task<void> refreshTokenService(std::string uid);

// Writes {"access_token", "refresh_token"} under "auth_token" + uid.
Task<void> storeApiToken(std::string accessToken, std::string refreshToken, std::string uid);
// The decoded record under "webview__auth_token_" + uid; nullopt when the key
// is absent. Fails when the text is not JSON.
Task<std::optional<Json>> getUserToken(std::string uid);
// getUserToken of the current account; a failure is logged and gives nullopt.
Task<std::optional<Json>> getCurUserToken();

// The code of a failed web-service request: the "code" of the error value as
// text when the value is a map with a non-null "code" ("400", "401", or the
// envelope's code), else nullopt.
struct HttpErrorCodeExtension {
  static std::optional<std::string> code(const HttpError& error);
};
inline std::optional<std::string> httpErrorCode(const HttpError& error) {
  return HttpErrorCodeExtension::code(error);
}

}  // namespace vellari
