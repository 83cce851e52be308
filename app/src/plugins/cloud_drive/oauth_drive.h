// The access-token rules of the drives that sign in with OAuth 2.0 (Google
// Drive, OneDrive, Dropbox, and Baidu Pan in a reduced form), written once
// over one row of data per drive.
#pragma once

#include "plugins/cloud_drive/cloud_drive.h"
#include "utils/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellari {

// How one drive refreshes its access token.
struct OAuthDriveProfile {
  // The drive's label ("google_drive"), for tests and logs.
  std::string name;
  // The full address of the token endpoint that takes the refresh grant as
  // an "application/x-www-form-urlencoded" form. It comes from the
  // constructor of the profile, never from a configuration key. Empty for a
  // drive that overrides OAuthDriveClient::requestTokenRefresh.
  std::string tokenUrl;
  // The aliases of the base folder (DriveOptions::baseDir).
  std::vector<std::string> baseDirKeys = {"baseDir", "rootPath"};
  // client_id of the form: the first of these keys, else the built-in id.
  std::vector<std::string> clientIdKeys = {"clientId"};
  std::string defaultClientId;
  // scope of the form, for a drive that sends one (scopeKeys not empty):
  // the first of these keys, else the default.
  std::vector<std::string> scopeKeys;
  std::string defaultScope;
  // The fields of the token reply.
  std::string accessTokenField = "access_token";
  std::string expiresInField = "expires_in";
  // The lifetime in seconds when the reply gives none (or none that reads
  // as an integer).
  std::int64_t defaultExpiresIn = 3600;
  // Whether a request refused with 401 is sent once more after a forced
  // refresh.
  bool retryAfter401 = true;
  // The drive's exceptions to the common reading of a reply
  // (PathCloudDriveClient::classify).
  ReplyRules replyRules;
};

// The token endpoints' origins of the drives, overridable for tests.
inline constexpr const char* kGoogleOAuthOrigin = "https://oauth2.googleapis.com";
inline constexpr const char* kMicrosoftLoginOrigin = "https://login.microsoftonline.com";
inline constexpr const char* kDropboxApiOrigin = "https://api.dropboxapi.com";

// The rows of the token table. `origin` is scheme://host[:port] of the token
// endpoint; the path is the drive's own.
OAuthDriveProfile googleDriveOAuthProfile(std::string origin = kGoogleOAuthOrigin);
OAuthDriveProfile oneDriveOAuthProfile(std::string origin = kMicrosoftLoginOrigin);
OAuthDriveProfile dropboxOAuthProfile(std::string origin = kDropboxApiOrigin);
// Baidu Pan refreshes through the app's own web service (its client
// overrides requestTokenRefresh); no retry after 401.
OAuthDriveProfile baiduPanOAuthProfile();

// What a drive that signs in with OAuth 2.0 reads from its configuration.
struct OAuthDriveOptions : DriveOptions {
  // accessToken (token); required: "Missing config: accessToken/token", even
  // with a refresh token.
  std::string accessToken;
  // refreshToken
  std::optional<std::string> refreshToken;
  // expiresAt (expireAt, expires_at)
  std::optional<std::string> expiresAt;
  // The profile's clientIdKeys and scopeKeys.
  std::optional<std::string> clientId;
  std::optional<std::string> scope;
};

// The rows of OAuthDriveOptions for a drive of `profile`: the base folder,
// the tokens and their expiry, the client id and the scope. A drive with
// keys of its own appends its rows.
template <class Options = OAuthDriveOptions>
ConfigTable<Options> oauthDriveConfigKeys(const OAuthDriveProfile& profile) {
  return {{profile.baseDirKeys, &Options::baseDir},
          {{"accessToken", "token"}, &Options::accessToken},
          {{"refreshToken"}, &Options::refreshToken},
          {{"expiresAt", "expireAt", "expires_at"}, &Options::expiresAt},
          {profile.clientIdKeys, &Options::clientId},
          {profile.scopeKeys, &Options::scope}};
}

// A drive client that authorises its requests with a bearer token.
//
// Token: the cached one, else the configured access token. Expiry: the
// cached one, else the configured expiry read as ISO 8601 (local time
// without a zone); anything else leaves it unknown. A refresh is due when forced or
// when the expiry is known and earlier than now (Clock) plus 120 s; with no
// refreshToken in the configuration the current token stays. A refreshed
// token lives in this client and, during a sync run, in memory for the
// run's later clients of the same drive and refresh token (ChannelRunScope):
// one refresh serves the whole run, and callers that need a refresh at the
// same time wait for one. It is never written back nor logged.
class OAuthDriveClient : public PathCloudDriveClient {
 public:
  const OAuthDriveProfile& profile() const { return profile_; }
  const std::optional<std::string>& cachedAccessToken() const { return cachedAccessToken_; }
  const std::optional<Clock::time_point>& cachedExpiresAt() const { return cachedExpiresAt_; }

  // The token to send, refreshed first when due (or when forced). A refused
  // refresh (a status outside 200 to 299) raises the HTTP client's
  // HttpError; a token request is never repeated by the pacer.
  Task<std::string> getAccessToken(bool forceRefresh = false);
  // The token to send after `refused` was turned away (401): the run's
  // token when another operation has already replaced the refused one,
  // else a forced refresh.
  Task<std::string> tokenAfterRefusal(std::string refused);
  // {"authorization": "Bearer " + token}
  static HttpHeaders authHeaders(const std::string& token);

  // One request with the bearer token under the caller's headers. A 401 is
  // answered, once and only when a refresh token is configured and the
  // profile retries, by a forced refresh and the same request again with the
  // new token. A 401 that remains raises HttpError (status 401) unless the
  // caller allowed 401; other statuses follow checkedRequest.
  Task<HttpResponse> authorizedRequest(std::string method, std::string address, DriveRequest options = {});
  Task<HttpResponse> authorizedRequestUri(HttpRequest request, std::set<int> allowedStatusCodes = {},
                                          bool retried = false);

  // The expiry of a token that lives `expiresIn` seconds from now: 60 s
  // early when it lives longer than that.
  static Clock::time_point expiryAfter(std::int64_t expiresIn, Clock::time_point now);

 protected:
  OAuthDriveClient(OAuthDriveOptions options, OAuthDriveProfile profile);
  // The options read through oauthDriveConfigKeys(profile).
  OAuthDriveClient(const Json& config, const OAuthDriveProfile& profile);

  // The token reply for `refreshToken` (a map with the profile's fields; an
  // empty map for an empty reply). By default a POST of the form
  // client_id, refresh_token, grant_type = refresh_token (and scope) to the
  // profile's token endpoint, with the ordinary 2xx status check.
  virtual Task<Json> requestTokenRefresh(std::string refreshToken);

 private:
  std::string runTokenKey(const std::string& refreshToken) const;
  // The run's token for `refreshToken`, taken into this client; nullptr
  // outside a run or when the run has none.
  const std::string* runToken(const std::optional<std::string>& refreshToken);
  // requestTokenRefresh, shared with every caller of the same key that
  // arrives while it runs.
  Task<Json> sharedTokenRefresh(std::string refreshToken);

  OAuthDriveProfile profile_;
  OAuthDriveOptions options_;
  // The configured expiry, read when the client is built.
  std::optional<Clock::time_point> configuredExpiresAt_;
  std::optional<std::string> cachedAccessToken_;
  std::optional<Clock::time_point> cachedExpiresAt_;
};

}  // namespace vellari
