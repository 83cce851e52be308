/*
 * Keeps a usable access token for a drive client and shares refreshed ones among the clients of a
 * run. authorizedRequestUri takes its token from getAccessToken, sends the request, and after a
 * 401 may go through tokenAfterRefusal and send once more. Refreshes pass through
 * sharedTokenRefresh, where callers with the same key wait for one request. The new token lands in
 * the client's own cache and, inside a run, in the static RunTokens table. The profile functions
 * hold the data in which the drives differ.
 */
#include "plugins/cloud_drive/oauth_drive.h"

#include "plugins/common/config_reader.h"
#include "runtime/async.h"
#include "runtime/attempt.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "utils/date_text.h"
#include "utils/text.h"

#include <algorithm>
#include <map>

namespace vellari {

namespace {

// Compared with an expiry that expiryAfter has already moved 60 s forward, so a fresh token of
// 3600 s (expiry at 3540) becomes due after 3420 s.
constexpr std::chrono::seconds kRefreshMargin{120};
// Far enough for any real token; keeps the time arithmetic from overflowing
// on a lifetime such as 9223372036854775807.
constexpr std::int64_t kLongestLifetime = 100LL * 366 * 24 * 3600;

// The tokens refreshed during the run under way, so that its later
// operations (each on a client of its own) reuse them instead of refreshing
// again: token endpoints answer a burst of refreshes with 429. Only in
// memory, dropped when the next run begins.
struct RunToken {
  std::string accessToken;
  std::optional<Clock::time_point> expiresAt;
};
struct RunTokens {
  std::uint64_t run = 0;
  std::map<std::string, RunToken> tokens;
  // Refreshes under way, which callers of the same key wait for.
  std::map<std::string, std::shared_ptr<SharedPending<Json>>> pending;
};

RunTokens& runTokens() {
  // Never deleted, so references into the table stay usable by tasks that finish late, even during
  // program exit.
  static auto* tokens = new RunTokens();
  const std::uint64_t run = ChannelRunScope::current();
  if (tokens->run != run) {
    tokens->run = run;
    // Refreshes under way stay in `pending` across a change of run: their callers still wait on
    // them and erase the entries themselves.
    tokens->tokens.clear();
  }
  return *tokens;
}

}  // namespace

OAuthDriveProfile googleDriveOAuthProfile(std::string origin) {
  OAuthDriveProfile p;
  p.name = "google_drive";
  p.tokenUrl = std::move(origin) + "/token";
  // The application-data space is the whole of what the app sees of the
  // drive: a "baseDir" does not apply there, a "rootPath" still does.
  p.baseDirKeys = {"rootPath"};
  p.defaultClientId = "318027496613-k2vq8nhtm4pzwoe7yb1cgxj5sdf0ul3a.apps.googleusercontent.com";
  p.defaultExpiresIn = 3600;
  // Drive's documented back-off cases: its rate limits come as 403 with a
  // reason, and its server errors.
  p.replyRules = {{403, ReplyClass::retryable, "rateLimitExceeded"},
                  {403, ReplyClass::retryable, "userRateLimitExceeded"},
                  {500, ReplyClass::retryable, {}},
                  {502, ReplyClass::retryable, {}},
                  {504, ReplyClass::retryable, {}}};
  return p;
}

OAuthDriveProfile oneDriveOAuthProfile(std::string origin) {
  OAuthDriveProfile p;
  p.name = "onedrive";
  p.tokenUrl = std::move(origin) + "/common/oauth2/v2.0/token";
  p.clientIdKeys = {"clientId", "appId"};
  p.defaultClientId = "7c2d5e91-b6a0-4f37-9e1c-28d4b7f06a5e";
  p.scopeKeys = {"scope", "scopes"};
  p.defaultScope = "offline_access Files.ReadWrite.AppFolder";
  p.defaultExpiresIn = 3600;
  // Graph's throttling also answers 509 (bandwidth) and 504.
  p.replyRules = {{509, ReplyClass::retryable, {}}, {504, ReplyClass::retryable, {}}};
  return p;
}

OAuthDriveProfile dropboxOAuthProfile(std::string origin) {
  OAuthDriveProfile p;
  p.name = "dropbox";
  p.tokenUrl = std::move(origin) + "/oauth2/token";
  p.defaultClientId = "q7hzt2rnxewp9ya";
  p.defaultExpiresIn = 14400;
  // Dropbox answers a path that is not there with 409 (path/not_found).
  p.replyRules = {{409, ReplyClass::missing, {}}};
  return p;
}

OAuthDriveProfile baiduPanOAuthProfile() {
  OAuthDriveProfile p;
  p.name = "baidu_pan";
  p.clientIdKeys = {};
  p.accessTokenField = "accessToken";
  p.expiresInField = "expiresIn";
  // 30 days in seconds.
  p.defaultExpiresIn = 2592000;
  p.retryAfter401 = false;
  return p;
}

// The base class is built first and takes copies of what it needs; the profile and the options are
// moved into the members after that. Without a readable expiry the configured token never falls
// due by time, so it stays in use until a refresh is forced.
OAuthDriveClient::OAuthDriveClient(OAuthDriveOptions options, OAuthDriveProfile profile)
    : PathCloudDriveClient(options, profile.replyRules), profile_(std::move(profile)), options_(std::move(options)) {
  if (options_.expiresAt) {
    if (auto parsed = parseDateTimeText(*options_.expiresAt))
      configuredExpiresAt_ = std::chrono::time_point_cast<Clock::time_point::duration>(*parsed);
  }
}

OAuthDriveClient::OAuthDriveClient(const Json& config, const OAuthDriveProfile& profile)
    : OAuthDriveClient(readDriveOptions(config, oauthDriveConfigKeys(profile)), profile) {}

// 3600 gives now + 3540 s and 61 gives now + 1 s, while 60 stays 60, so a short lifetime is not
// cut to nothing. A negative lifetime gives a time in the past, which makes the token due at the
// next call.
Clock::time_point OAuthDriveClient::expiryAfter(std::int64_t expiresIn, Clock::time_point now) {
  std::int64_t seconds = expiresIn > 60 ? expiresIn - 60 : expiresIn;
  seconds = std::clamp(seconds, -kLongestLifetime, kLongestLifetime);
  return now + std::chrono::seconds(seconds);
}

HttpHeaders OAuthDriveClient::authHeaders(const std::string& token) {
  return HttpHeaders{{"authorization", "Bearer " + token}};
}

Task<Json> OAuthDriveClient::requestTokenRefresh(std::string refreshToken) {
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("client_id", options_.clientId.value_or(profile_.defaultClientId));
  form.emplace_back("refresh_token", std::move(refreshToken));
  form.emplace_back("grant_type", "refresh_token");
  if (!profile_.scopeKeys.empty())
    form.emplace_back("scope", options_.scope.value_or(profile_.defaultScope));
  HttpRequest request = HttpRequest::make("POST", profile_.tokenUrl);
  request.setForm(form);
  request.responseType = ResponseType::json;
  // Goes straight to the HTTP client: authorizedRequest would ask getAccessToken for a token and
  // end up here again.
  HttpResponse response = co_await httpClient().send(std::move(request));
  Json reply = response.data.value_or(Json());
  // A reply that is no map becomes an empty one, in which getAccessToken finds no new token and
  // keeps the current one.
  co_return reply.is_object() ? reply : Json::object();
}

// The drive and its endpoint are part of the key, so equal refresh tokens of different drives do
// not share a result. The key contains the refresh token itself and must stay out of logs.
std::string OAuthDriveClient::runTokenKey(const std::string& refreshToken) const {
  return profile_.name + "\n" + profile_.tokenUrl + "\n" + refreshToken;
}

Task<Json> OAuthDriveClient::sharedTokenRefresh(std::string refreshToken) {
  const std::string key = runTokenKey(refreshToken);
  auto& pending = runTokens().pending;
  auto it = pending.find(key);
  std::shared_ptr<SharedPending<Json>> shared;
  if (it != pending.end()) {
    shared = it->second;
  } else {
    shared = std::make_shared<SharedPending<Json>>();
    pending[key] = shared;
  }
  auto refresh = [this, refreshToken]() { return requestTokenRefresh(refreshToken); };
  auto sharedRefresh = [&] { return shared->get(refresh); };
  // A failure is held here instead of leaving at once, so that the entry is erased first;
  // otherwise later callers would join a refresh that has already failed. value() hands the
  // outcome on.
  Attempt<Json> reply = co_await attempt(sharedRefresh);
  auto& after = runTokens().pending;
  // Each waiting caller passes here and the first one erases the entry. Comparing the pointer
  // keeps the others from removing a newer refresh that was started under the same key meanwhile.
  if (auto again = after.find(key); again != after.end() && again->second == shared) after.erase(again);
  co_return std::move(reply).value();
}

// A hit also overwrites this client's cached token and expiry. The pointer refers to that cache,
// so it holds until the cache is next assigned.
const std::string* OAuthDriveClient::runToken(const std::optional<std::string>& refreshToken) {
  if (!refreshToken || ChannelRunScope::current() == 0) return nullptr;
  auto& tokens = runTokens().tokens;
  auto it = tokens.find(runTokenKey(*refreshToken));
  if (it == tokens.end()) return nullptr;
  cachedAccessToken_ = it->second.accessToken;
  cachedExpiresAt_ = it->second.expiresAt;
  return &*cachedAccessToken_;
}

// If two operations sent T1 and both got 401, the first refreshes and stores T2 for the run; the
// second finds T2 here, differing from its T1, and uses it without another refresh.
Task<std::string> OAuthDriveClient::tokenAfterRefusal(std::string refused) {
  const std::string* shared = runToken(options_.refreshToken);
  if (shared && *shared != refused) co_return *shared;
  std::string fresh = co_await getAccessToken(true);
  co_return fresh;
}

Task<std::string> OAuthDriveClient::getAccessToken(bool forceRefresh) {
  const std::optional<std::string>& configuredRefresh = options_.refreshToken;
  // A token that an earlier operation of this run refreshed stands in for
  // the configured one.
  if (!cachedAccessToken_) runToken(configuredRefresh);
  std::string token = cachedAccessToken_ ? *cachedAccessToken_ : options_.accessToken;
  std::optional<Clock::time_point> expiresAt = cachedExpiresAt_ ? cachedExpiresAt_ : configuredExpiresAt_;
  // With a 120 s margin, a token that expires in 100 s is due and one that expires in 200 s is
  // not.
  const bool due = forceRefresh || (expiresAt && *expiresAt < Clock::now() + kRefreshMargin);
  std::optional<std::string> refreshToken;
  if (due) refreshToken = configuredRefresh;
  if (refreshToken) {
    Json reply = co_await sharedTokenRefresh(*refreshToken);
    std::string fresh = replyText(reply, profile_.accessTokenField);
    // Without a new token in the reply, token and expiry stay as they were, so a token that was
    // due is tried again at the next call.
    if (!fresh.empty()) {
      std::int64_t lifetime =
          parseInteger(replyText(reply, profile_.expiresInField)).value_or(profile_.defaultExpiresIn);
      token = std::move(fresh);
      expiresAt = expiryAfter(lifetime, Clock::now());
      if (ChannelRunScope::current() != 0) runTokens().tokens[runTokenKey(*refreshToken)] = RunToken{token, expiresAt};
    }
  }
  // Stored even when nothing was refreshed; from then on this client looks at the run's token only
  // after a refusal.
  cachedAccessToken_ = token;
  cachedExpiresAt_ = expiresAt;
  co_return token;
}

Task<HttpResponse> OAuthDriveClient::authorizedRequest(std::string method, std::string address, DriveRequest options) {
  HttpRequest request = buildRequest(std::move(method), std::move(address), options);
  HttpResponse response = co_await authorizedRequestUri(std::move(request), std::move(options.allowedStatusCodes));
  co_return response;
}

Task<HttpResponse> OAuthDriveClient::authorizedRequestUri(HttpRequest request, std::set<int> allowedStatusCodes,
                                                          bool retried) {
  const bool callerAllows401 = allowedStatusCodes.count(401) > 0;
  std::string token = co_await getAccessToken();
  HttpRequest sent = request;
  // The caller's headers go over the authorization (a caller's own
  // Authorization replaces it).
  HttpHeaders headers = authHeaders(token);
  // Two passes, so that a header the caller gives twice keeps both values; removing and adding in
  // one loop would drop the first.
  for (const auto& [name, value] : request.headers) headers.remove(name);
  for (const auto& [name, value] : request.headers) headers.add(name, value);
  sent.headers = std::move(headers);
  std::set<int> allowed = allowedStatusCodes;
  // Lets a 401 come back as a reply, so that it can be answered below. The caller's own set stays
  // unchanged for the second attempt.
  allowed.insert(401);
  HttpResponse response = co_await checkedRequestUri(std::move(sent), allowed);
  if (classify(response) != ReplyClass::unauthorized) co_return response;
  if (!retried && profile_.retryAfter401 && options_.refreshToken) {
    // The returned token is not needed here: it is in the client's cache by now, where the
    // repeated call's getAccessToken finds it. Passing true for `retried` ends the recursion after
    // one repeat.
    co_await tokenAfterRefusal(token);
    HttpResponse again = co_await authorizedRequestUri(std::move(request), std::move(allowedStatusCodes), true);
    co_return again;
  }
  if (callerAllows401) co_return response;
  // Both are read out before the throw, whose arguments move the response away.
  std::string method = request.method;
  std::string url = response.url.empty() ? request.url : response.url;
  throw HttpError(HttpErrorKind::status, method, url, {}, std::move(response));
}

}  // namespace vellari
