#include "plugins/cloud_drive/oauth_drive.h"

#include "plugins/common/config_reader.h"
#include "utils/date_text.h"
#include "utils/text.h"

#include <algorithm>

namespace vellari {

namespace {

constexpr std::chrono::seconds kRefreshMargin{120};
// Far enough for any real token; keeps the time arithmetic from overflowing
// on a lifetime such as 9223372036854775807.
constexpr std::int64_t kLongestLifetime = 100LL * 366 * 24 * 3600;

}  // namespace

OAuthDriveProfile googleDriveOAuthProfile(std::string origin) {
  OAuthDriveProfile p;
  p.name = "google_drive";
  p.tokenUrl = std::move(origin) + "/token";
  p.defaultClientId = "318027496613-k2vq8nhtm4pzwoe7yb1cgxj5sdf0ul3a.apps.googleusercontent.com";
  p.defaultExpiresIn = 3600;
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
  return p;
}

OAuthDriveProfile dropboxOAuthProfile(std::string origin) {
  OAuthDriveProfile p;
  p.name = "dropbox";
  p.tokenUrl = std::move(origin) + "/oauth2/token";
  p.defaultClientId = "q7hzt2rnxewp9ya";
  p.defaultExpiresIn = 14400;
  return p;
}

OAuthDriveProfile baiduPanOAuthProfile() {
  OAuthDriveProfile p;
  p.name = "baidu_pan";
  p.clientIdKeys = {};
  p.accessTokenField = "accessToken";
  p.expiresInField = "expiresIn";
  p.defaultExpiresIn = 2592000;
  p.retryAfter401 = false;
  return p;
}

OAuthDriveClient::OAuthDriveClient(Json config, OAuthDriveProfile profile)
    : PathCloudDriveClient(std::move(config)), profile_(std::move(profile)) {}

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
  form.emplace_back("client_id", readOptionalString(profile_.clientIdKeys).value_or(profile_.defaultClientId));
  form.emplace_back("refresh_token", std::move(refreshToken));
  form.emplace_back("grant_type", "refresh_token");
  if (!profile_.scopeKeys.empty())
    form.emplace_back("scope", readOptionalString(profile_.scopeKeys).value_or(profile_.defaultScope));
  HttpRequest request = HttpRequest::make("POST", profile_.tokenUrl);
  request.setForm(form);
  request.responseType = ResponseType::json;
  HttpResponse response = co_await httpClient().send(std::move(request));
  Json reply = response.data.value_or(Json());
  co_return reply.is_object() ? reply : Json::object();
}

Task<std::string> OAuthDriveClient::getAccessToken(bool forceRefresh) {
  std::string token = cachedAccessToken_ ? *cachedAccessToken_ : readRequiredString({"accessToken", "token"});
  std::optional<Clock::time_point> expiresAt = cachedExpiresAt_;
  if (!expiresAt) {
    if (auto text = readOptionalString({"expiresAt", "expireAt", "expires_at"})) {
      if (auto parsed = parseDateTimeText(*text))
        expiresAt = std::chrono::time_point_cast<Clock::time_point::duration>(*parsed);
    }
  }
  const bool due = forceRefresh || (expiresAt && *expiresAt < Clock::now() + kRefreshMargin);
  std::optional<std::string> refreshToken;
  if (due) refreshToken = readOptionalString({"refreshToken"});
  if (refreshToken) {
    Json reply = co_await requestTokenRefresh(*refreshToken);
    std::string fresh = replyText(reply, profile_.accessTokenField);
    if (!fresh.empty()) {
      std::int64_t lifetime =
          parseInteger(replyText(reply, profile_.expiresInField)).value_or(profile_.defaultExpiresIn);
      token = std::move(fresh);
      expiresAt = expiryAfter(lifetime, Clock::now());
    }
  }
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
  for (const auto& [name, value] : request.headers) headers.remove(name);
  for (const auto& [name, value] : request.headers) headers.add(name, value);
  sent.headers = std::move(headers);
  std::set<int> allowed = allowedStatusCodes;
  allowed.insert(401);
  HttpResponse response = co_await checkedRequestUri(std::move(sent), allowed);
  if (response.statusCode != 401) co_return response;
  if (!retried && profile_.retryAfter401 && readOptionalString({"refreshToken"})) {
    co_await getAccessToken(true);
    HttpResponse again = co_await authorizedRequestUri(std::move(request), std::move(allowedStatusCodes), true);
    co_return again;
  }
  if (callerAllows401) co_return response;
  std::string method = request.method;
  std::string url = response.url.empty() ? request.url : response.url;
  throw HttpError(HttpErrorKind::status, method, url, {}, std::move(response));
}

}  // namespace vellari
