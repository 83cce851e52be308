/*
 * Builds HTTP clients for the web service and gives each one an interceptor that signs requests,
 * unwraps the `{code, message, data}` reply and renews expired tokens. A request passes through
 * `interceptApi`, which sends it and hands the reply to `unwrapEnvelope`; an expired-token code
 * leads on to `resendWithRefreshedToken`. The refresh itself goes through a client from `getApi`,
 * so it re-enters the same interceptor and relies on its flags and path to avoid recursion. Tokens
 * live in two preference records per account, and both are rewritten after a refresh.
 */
#include "apis/api/api.h"

#include "apis/config/config.h"
#include "constants/app_constants.h"
#include "i18n/strings.h"
#include "runtime/async.h"
#include "runtime/attempt.h"
#include "utils/exception.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <map>

namespace vellari {
namespace {

// Also the marker by which `unwrapEnvelope` recognises the refresh call, which must not start a
// refresh of its own.
constexpr std::string_view kRefreshPath = "/api/refresh-token";

// The two keys differ in more than the prefix: for uid "42" they are "webview__auth_token_42" and
// "auth_token42". `getUserToken` reads only the first.
std::string webviewTokenKey(const std::string& uid) { return "webview__auth_token_" + uid; }
std::string apiTokenKey(const std::string& uid) { return "auth_token" + uid; }

// Requests that meet an expired token take turns here, so that the first
// refreshes and the others find the new token and only resend.
AsyncMutex& refreshLock() {
  static AsyncMutex mutex;
  return mutex;
}

std::string withoutQuery(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// Dumping a JSON string would keep its quotes, so strings are taken directly: the number 1001 and
// the string "1001" both give "1001". A null code gives "null".
std::string codeText(const Json& code) {
  if (code.is_string()) return code.get<std::string>();
  return code.dump();
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// A missing record, a non-object and a non-string token all give nullopt; an empty string still
// counts as a token.
std::optional<std::string> accessTokenOf(const std::optional<Json>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  auto it = record->find("access_token");
  if (it == record->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The web application's record carries the pair that requests send; after a
// refresh it must hold the new pair too, or the resend carries the old token.
Task<void> updateWebviewRecord(std::string uid, std::string accessToken, std::string refreshToken) {
  auto text = co_await getPrefStringValue(webviewTokenKey(uid));
  Json record = Json::object();
  if (text) {
    try {
      Json decoded = parseJsonText(*text);
      // Other fields of the stored record survive the update. Text that does not parse or is not
      // an object is replaced by a fresh object instead of failing the refresh.
      if (decoded.is_object()) record = std::move(decoded);
    } catch (const Json::exception&) {
    }
  }
  record["access_token"] = accessToken;
  record["refresh_token"] = refreshToken;
  co_await setPrefStringValue(webviewTokenKey(uid), record.dump());
}

// The record of `uid`, or nullopt when it is missing or unreadable.
Task<std::optional<Json>> tokenRecordOf(std::string uid) {
  try {
    auto record = co_await getUserToken(uid);
    co_return record;
  } catch (...) {
    loger().error("token record error:", std::current_exception());
  }
  co_return std::nullopt;
}

// Exchanges the refresh token of `uid` and stores the new pair under the same
// account, whichever account is current when the reply arrives.
Task<void> refreshTokensOnce(std::string uid) {
  auto record = co_await getUserToken(uid);
  if (!record || !record->is_object()) throw std::runtime_error("no token record of the account");
  auto refresh = record->find("refresh_token");
  // Without a refresh token this returns normally and leaves both records unchanged, so the caller
  // sees no error.
  if (refresh == record->end() || refresh->is_null()) co_return;
  if (!refresh->is_string()) throw std::runtime_error("refresh token is not a text");
  auto client = co_await getApi();
  auto request = HttpRequest::make("POST", std::string(kRefreshPath));
  request.setJson({{"refresh_token", refresh->get<std::string>()}});
  // Keeps `interceptApi` from looking up and attaching the access token that is being replaced.
  request.extra["skipAuth"] = true;
  auto response = co_await client->send(std::move(request));
  // The interceptor has already removed the envelope, so this is its `data` field, or null when it
  // had none.
  Json data = response.data.value_or(Json());
  if (!data.is_object() || !data.value("access_token", Json()).is_string() ||
      !data.value("refresh_token", Json()).is_string()) {
    throw std::runtime_error("refresh reply without a token pair");
  }
  // Both tokens are checked above before anything is written, so a malformed reply leaves the
  // stored pair intact.
  std::string access = data["access_token"].get<std::string>();
  std::string next = data["refresh_token"].get<std::string>();
  co_await storeApiToken(access, next, uid);
  co_await updateWebviewRecord(uid, access, next);
}

// The account a request was sent for and the token it carried: a refresh
// that its reply starts belongs to that account.
struct SentToken {
  std::string uid;
  std::optional<std::string> accessToken;
};

// Refreshes the token of the account `sent` names (unless another request
// already did) and sends `original` again with the new token.
Task<HttpResponse> resendWithRefreshedToken(const HttpRequest& original, const SentToken& sent,
                                            const HttpChain& chain) {
  std::string uid = sent.uid;
  // The uid is empty when the request was sent with `skipAuth`, as no account was looked up for
  // it; the current account is used then.
  if (uid.empty()) uid = co_await getCurrentUid();
  std::optional<std::string> token;
  {
    // Held over the read, the refresh and the second read, but not over the resend, so waiting
    // requests are not delayed by each other's resends.
    auto guard = co_await refreshLock().lock();
    auto current = co_await tokenRecordOf(uid);
    token = accessTokenOf(current);
    // Another request refreshed while this one waited: only resend.
    if (!sent.accessToken || token == sent.accessToken) {
      co_await refreshTokenService(uid);
      auto refreshed = co_await tokenRecordOf(uid);
      token = accessTokenOf(refreshed);
    }
  }
  if (!token) throw std::runtime_error("no access token after the refresh");
  HttpRequest again = HttpRequest::make(original.method, original.url);
  again.query = original.query;
  again.body = original.body;
  again.responseType = original.responseType;
  again.saveTo = original.saveTo;
  again.connectTimeout = original.connectTimeout;
  again.receiveTimeout = original.receiveTimeout;
  again.totalTimeout = original.totalTimeout;
  again.validateStatus = original.validateStatus;
  again.cancelToken = original.cancelToken;
  for (const auto& [name, value] : original.headers) {
    // Other headers are dropped, among them the old authorization, which is set anew below.
    if (headerNameEquals(name, "content-type")) again.headers.add(name, value);
  }
  // The resend carries the same account's token, not the current one's.
  again.headers.set("authorization", "Bearer " + *token);
  // `skipAuth` stops `interceptApi` from putting the current account's token over this one;
  // `skipRefresh` stops a second expired reply from starting another refresh.
  again.extra = Json{{"skipRefresh", true}, {"skipAuth", true}};
  HttpResponse retried = co_await chain.resend(std::move(again));
  co_return retried;
}

// Reads the service's envelope of `response`: its data, a resend after a
// refresh for an expired token, or an HttpError for a service error.
Task<HttpResponse> unwrapEnvelope(const HttpResponse& response, const HttpRequest& original, const SentToken& sent,
                                  const HttpChain& chain) {
  bool useOrigin = original.flag("useOrigin");
  bool silence = original.flag("silence");
  bool skipRefresh = original.flag("skipRefresh");

  Json envelope;
  if (response.data) {
    envelope = *response.data;
  } else if (!useOrigin) {
    envelope = response.json();
  } else {
    // With `useOrigin` the body is parsed only for the log line, so a reply that is not JSON is
    // acceptable here; without it the parse error goes to the caller.
    try {
      envelope = response.json();
    } catch (const Json::exception&) {
    }
  }
  Json code = envelope.is_object() ? envelope.value("code", Json()) : Json();
  Json message = envelope.is_object() ? envelope.value("message", Json()) : Json();
  loger().request(Json{{"uri", withoutQuery(response.url.empty() ? original.url : response.url)},
                       {"method", original.method},
                       {"status", response.statusCode},
                       {"code", code},
                       {"message", message},
                       {"silence", silence},
                       {"useOrigin", useOrigin}});
  if (useOrigin) co_return response;
  if (!envelope.is_object()) throw std::runtime_error("reply is not a JSON object");

  bool expired = code.is_number_integer() && code.get<std::int64_t>() == kApiTokenExpiredCode;
  // The path test matters because the refresh call runs while `refreshLock` is held: a refresh
  // started from its reply would wait for that same lock.
  if (expired && !skipRefresh && original.url.find(kRefreshPath) == std::string::npos) {
    auto resend = resendWithRefreshedToken(original, sent, chain);
    Attempt<HttpResponse> retried = co_await attempt(resend);
    // A failed refresh and a failed resend end alike, as an error with code 401, and the message
    // is redacted before it is kept.
    if (!retried.ok()) {
      HttpError error(HttpErrorKind::other, original.method, original.url, "token refresh failed", response);
      error.setMessage(redactSecrets(exceptionText(retried.error())));
      error.setValue(Json{{"code", 401}});
      throw error;
    }
    co_return std::move(retried).value();
  }

  // Only a numeric 0 is success; the string "0" or a missing code is not. With `silence` a failing
  // code raises no error and the caller gets whatever `data` holds.
  bool success = code.is_number() && code == Json(0);
  if (!silence && !success) {
    std::string text = message.is_string() ? message.get<std::string>() : std::string();
    HttpError error(HttpErrorKind::other, original.method, original.url, "service error", response);
    error.setMessage(text);
    error.setValue(Json{{"code", codeText(code)},
                        {"data", envelope.value("data", Json())},
                        {"message", message}});
    throw error;
  }
  // Only the address and the data are filled in; the status code and headers of the reply are not
  // carried over.
  HttpResponse unwrapped;
  unwrapped.url = response.url;
  unwrapped.data = envelope.value("data", Json());
  co_return unwrapped;
}

bool isHttpError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError&) {
    return true;
  } catch (...) {
    return false;
  }
}

Task<HttpResponse> interceptApi(HttpRequest request, HttpChain chain) {
  request.headers.set("x-user-lang", std::string(languageCode(LocaleSettings::instance().currentLocale())));
  SentToken sent;
  if (!request.flag("skipAuth")) {
    // Any failure on the way to a token, from the uid lookup to a record without one, becomes a
    // single error with code 400, and the request is not sent.
    auto authorize = [&]() -> Task<void> {
      sent.uid = co_await getCurrentUid();
      auto record = co_await getUserToken(sent.uid);
      if (!record || !record->is_object()) throw std::runtime_error("no token record");
      sent.accessToken = accessTokenOf(record);
      if (!sent.accessToken) throw std::runtime_error("token record without an access token");
      request.headers.set("authorization", "Bearer " + *sent.accessToken);
    };
    Attempt<void> authorized = co_await attempt(authorize);
    if (!authorized.ok()) {
      loger().info("api send request get error " + redactSecrets(exceptionText(authorized.error())) + " ");
      HttpError error(HttpErrorKind::other, request.method, request.url, "api send exception");
      error.setMessage("api send exception");
      error.setValue(Json{{"code", 400}});
      throw error;
    }
  }

  // Copied before the move because the envelope step needs the method, address, body and flags for
  // errors and for a resend.
  HttpRequest original = request;
  // Outside the `attempt` below, so an exception thrown while sending reaches the caller without
  // being wrapped.
  auto response = co_await chain.proceed(std::move(request));

  auto unwrapping = unwrapEnvelope(response, original, sent, chain);
  Attempt<HttpResponse> unwrapped = co_await attempt(unwrapping);
  if (unwrapped.ok()) co_return std::move(unwrapped).value();
  // The HTTP errors of the envelope pass as they are.
  if (isHttpError(unwrapped.error())) unwrapped.rethrow();
  loger().error("api error", unwrapped.error());
  HttpError error(HttpErrorKind::other, original.method, original.url, "api error", response);
  std::string text = exceptionText(unwrapped.error());
  error.setMessage(text);
  // The value is plain text, not an object, so `HttpErrorCodeExtension::code` gives nullopt for
  // these errors.
  error.setValue(Json(text));
  throw error;
}

}  // namespace

Task<std::unique_ptr<HttpClient>> getApi(ApiOptions options) {
  auto config = co_await getAppConfigService();
  if (!config || !config->is_object()) throw AppException("system", "no remote configuration");
  Json base = config->value("api_prefix", Json());
  if (isOverseas()) {
    // The overseas address wins when it is present and not null; otherwise `api_prefix` stays in
    // use. Whichever is chosen must be a string.
    Json us = config->value("us_api_prefix", Json());
    if (!us.is_null()) base = us;
  }
  if (!base.is_string()) throw AppException("system", "no web service address in the configuration");
  HttpClientOptions clientOptions;
  clientOptions.baseUrl = base.get<std::string>();
  clientOptions.connectTimeout = options.timeout;
  clientOptions.receiveTimeout = options.timeout;
  auto client = std::make_unique<HttpClient>(std::move(clientOptions));
  client->addInterceptor(makeInterceptor(interceptApi));
  co_return client;
}

Task<void> refreshTokenService() {
  std::string uid = co_await getCurrentUid();
  co_await refreshTokenService(uid);
}

Task<void> refreshTokenService(std::string uid) {
  // One entry per account. Callers that do not hold `refreshLock` can overlap here, and for the
  // same uid they use the same pending exchange.
  static std::map<std::string, std::shared_ptr<SharedPending<bool>>> inflight;
  auto& slot = inflight[uid];
  if (!slot || !slot->pending()) slot = std::make_shared<SharedPending<bool>>();
  // The map entry may be replaced or erased during the await, so a copy keeps the object alive and
  // `slot` is not touched afterwards.
  auto pending = slot;
  // Named: gcc 12 mishandles a capturing temporary inside co_await.
  auto exchange = [uid]() -> Task<bool> {
    co_await refreshTokensOnce(uid);
    co_return true;
  };
  co_await pending->get(exchange);
  // Erases only the finished entry this call used, not one that a later call has put in its place.
  // An exception skips this step; the next call for the uid replaces the entry if it is no longer
  // pending.
  if (auto it = inflight.find(uid); it != inflight.end() && it->second == pending && !pending->pending()) {
    inflight.erase(it);
  }
}

Task<void> storeApiToken(std::string accessToken, std::string refreshToken, std::string uid) {
  // Writes the record that requests do not read; to change the token they send, the web
  // application's record must be updated as well, as `refreshTokensOnce` does.
  Json record{{"access_token", accessToken}, {"refresh_token", refreshToken}};
  co_await setPrefStringValue(apiTokenKey(uid), record.dump());
}

Task<std::optional<Json>> getUserToken(std::string uid) {
  auto text = co_await getPrefStringValue(webviewTokenKey(uid));
  // No stored text gives nullopt, but unreadable text throws, and the parsed value need not be an
  // object, so callers check.
  if (!text) co_return std::nullopt;
  co_return parseJsonText(*text);
}

Task<std::optional<Json>> getCurUserToken() {
  try {
    std::string uid = co_await getCurrentUid();
    auto record = co_await getUserToken(uid);
    co_return record;
  } catch (...) {
    loger().error("getCurUserToken error:", std::current_exception());
  }
  co_return std::nullopt;
}

std::optional<std::string> HttpErrorCodeExtension::code(const HttpError& error) {
  const auto& value = error.value();
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("code");
  if (it == value->end() || it->is_null()) return std::nullopt;
  // Gives "401" for the integer 401 set on a failed refresh, and service codes, already stored as
  // text, unchanged.
  return codeText(*it);
}

}  // namespace vellari
