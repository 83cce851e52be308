/*
 * Runs the sign-in flows for accounts and cloud drives through the platform's web authentication
 * sheet. A flow builds an authorization address with a fresh random verifier, state or both, waits
 * for the callback, and checks its code and any state it sent. The Apple and GitHub flows return
 * that code to the page; the others exchange it, and the drive flows shape the token reply with
 * `driveResult`. `action` turns a flow into a table entry whose failures are logged by `guarded`
 * and then passed on. The flows share one piece of state, the endpoint override, which is guarded
 * by a mutex.
 */
#include "components/webview/commands/auth.h"

#include "apis/api/api.h"
#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "components/webview/utils/utils.h"
#include "constants/app_constants.h"
#include "net/http_client.h"
#include "net/http_url.h"
#include "runtime/attempt.h"
#include "runtime/await_platform.h"
#include "utils/clock.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/plain_exception.h"
#include "utils/log.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vellari {

namespace {

// Public clients: no client secret exists for any of them.
constexpr const char* kAppleClientId = "com.brightquarry.pembrik.web";
// The part that the full client id and the callback scheme have in common. `googleClientId` puts a
// domain after it and `googleCallbackScheme` puts the reversed domain before it, so changing it
// here keeps the two in step.
constexpr const char* kGoogleClientIdPart = "318027496613-k2vq8nhtm4pzwoe7yb1cgxj5sdf0ul3a";
constexpr const char* kGithubClientId = "Qw7tNbhyR2kp0XsmZc4e";
constexpr const char* kDropboxClientId = "q7hzt2rnxewp9ya";
constexpr const char* kBaiduPanClientId = "Wm3TfoK8pLs2GvNd7RqYb5HuXe9AjcZi";
constexpr const char* kOneDriveClientId = "7c2d5e91-b6a0-4f37-9e1c-28d4b7f06a5e";

// The redirect addresses must agree with the callback schemes given to the sheet, or the sheet
// does not recognise the return. OAuth also requires the same address in the token request as in
// the authorization request, which is why both steps use one constant.
constexpr const char* kGithubRedirect = "vellari-github://oauth2redirect";
constexpr const char* kDropboxRedirect = "vellari-dropbox:/oauth2redirect";
constexpr const char* kBaiduPanRedirect = "vellari-baidu-pan://oauth2redirect";
constexpr const char* kOneDriveRedirect = "vellari-onedrive://oauth2redirect";

constexpr const char* kGoogleDriveScope = "https://www.googleapis.com/auth/drive.appdata";
// `offline_access` is what makes the service issue a refresh token. The same text is returned to
// the page as the granted scope in `requestOneDriveToken`.
constexpr const char* kOneDriveScope = "offline_access Files.ReadWrite.AppFolder";

// Lifetimes in seconds, used when a token reply has no readable `expires_in`: one hour, and for
// Baidu Pan 30 days (30 * 86400 = 2592000).
constexpr std::int64_t kDefaultLifetime = 3600;
constexpr std::int64_t kBaiduPanDefaultLifetime = 2592000;

// The mutex and the override are statics inside functions, so they are created at first use and do
// not depend on the order in which globals are initialised.
std::mutex& endpointsMutex() {
  static std::mutex m;
  return m;
}

std::optional<OAuthEndpoints>& endpointsOverride() {
  static std::optional<OAuthEndpoints> e;
  return e;
}

// Returns a copy made under the lock, so callers read it without holding the mutex. A flow asks
// again for its token endpoint after the sheet has closed, so an override set in between applies
// to that second step.
OAuthEndpoints endpoints() {
  std::lock_guard lock(endpointsMutex());
  return endpointsOverride().value_or(OAuthEndpoints{});
}

using Query = std::vector<std::pair<std::string, std::string>>;

std::string authorizationUrl(const std::string& endpoint, const Query& query) {
  return appendQuery(endpoint, query);
}

// Opens the sheet and gives the callback's query parameters.
Task<std::map<std::string, std::string>> authenticateOAuth(std::string callbackScheme, std::string url) {
  auto& sheet = requireService(platform::current().webAuth, "webAuth");
  // Capturing by reference works because the wait is part of this statement: the parameters and
  // `sheet` live in this coroutine's frame until the callback has arrived.
  std::string callback = co_await awaitPlatform<std::string>([&](platform::Completion<std::string> done) {
    sheet.authenticate(url, callbackScheme, std::move(done));
  });
  CustomSchemeUrlParts parts = parseCustomSchemeUrl(callback);
  co_return std::move(parts.queryParameters);
}

// The callback's "code": present (and, when asked, not empty), else the
// flow fails.
std::string requireCode(const std::map<std::string, std::string>& callback, bool nonEmpty) {
  // A declined sign-in normally returns with an error and no code, and ends here. The Apple and
  // OneDrive flows also refuse an empty code; with `nonEmpty` false an empty one is passed on to
  // the next step.
  auto code = callback.find("code");
  if (code == callback.end() || (nonEmpty && code->second.empty())) {
    throw PlainException("Authorization code not found");
  }
  return code->second;
}

// A state that the callback does not echo exactly fails the flow: the
// callback may come from any page that knows the app's scheme.
void requireState(const std::map<std::string, std::string>& callback, const std::string& sent,
                  const char* mismatch) {
  // A missing state counts as a mismatch. The flows call `requireCode` first, so a declined
  // sign-in is reported as a missing code and not as a wrong state.
  auto state = callback.find("state");
  if (state == callback.end() || state->second != sent) throw PlainException(mismatch);
}

Task<Json> exchangeCodeForTokenOrThrow(std::string clientId, std::string code, std::string verifier,
                                       std::string redirectUri, std::string tokenEndpoint) {
  HttpClient client;
  HttpRequest request = HttpRequest::make("POST", tokenEndpoint);
  // The verifier takes the place of a client secret: the server hashes it and compares the result
  // with the challenge from the authorization address, so a code alone cannot be redeemed.
  request.setForm({{"client_id", clientId},
                   {"code", code},
                   {"code_verifier", verifier},
                   {"grant_type", "authorization_code"},
                   {"redirect_uri", redirectUri}});
  request.responseType = ResponseType::plain;
  // Error answers must arrive as responses, because the service explains a refusal in the body.
  // Success is status 200 alone; other codes go to the failure below.
  request.acceptAnyStatus();
  HttpResponse response = co_await client.send(std::move(request));
  if (response.statusCode == 200) {
    // An empty body becomes an empty object instead of a parse error. The flow then fails on the
    // missing field, for example with "Access token not found in response" in `driveResult`.
    if (response.body.empty()) co_return Json::object();
    co_return Json::parse(response.body);
  }
  loger().error("Token exchange failed: " + std::to_string(response.statusCode) + " " +
                redactSecrets(response.body));
  throw PlainException("Failed to exchange code for token: " + response.body);
}

Task<Json> exchangeCodeForToken(std::string clientId, std::string code, std::string verifier,
                                std::string redirectUri, std::string tokenEndpoint) {
  auto exchange = exchangeCodeForTokenOrThrow(std::move(clientId), std::move(code), std::move(verifier),
                                              std::move(redirectUri), std::move(tokenEndpoint));
  // The inner coroutine logs refusals by the server. Catching here also records failures that it
  // does not log, such as a broken connection or an unreadable reply, before the error goes on to
  // the flow unchanged.
  Attempt<Json> reply = co_await attempt(exchange);
  if (reply.ok()) co_return std::move(reply).value();
  loger().error("Token exchange error", reply.error());
  reply.rethrow();
}

Task<Json> exchangeBaiduPanCodeForToken(std::string code) {
  std::unique_ptr<HttpClient> api = co_await getApi();
  // The path is relative because the client from `getApi` is used instead of a plain one. The
  // redirect address goes along with the code, since it has to match the one used for
  // authorization.
  HttpRequest request = HttpRequest::make("POST", "/api/oauth/baidu-pan/token");
  request.setJson(Json{{"code", code}, {"redirect_uri", kBaiduPanRedirect}});
  HttpResponse response = co_await api->send(std::move(request));
  // A reply without data becomes an empty object, which `driveResult` then refuses for its missing
  // access token.
  if (!response.data || response.data->is_null()) co_return Json::object();
  co_return *response.data;
}

// "YYYY-MM-DDTHH:MM:SS.ffffff" in local time, without a zone.
std::string localIsoTime(Clock::time_point at) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // Division rounds toward zero, so a time before 1970 with a fraction needs one second less and a
  // positive fraction. For -1 microsecond, the seconds are 0 - 1 = -1 and the fraction is (-1 +
  // 1000000) % 1000000 = 999999. Times after 1970 come out unchanged.
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  long fraction = static_cast<long>(((micros % 1000000) + 1000000) % 1000000);
  std::tm local{};
  // `localtime_r` fills the caller's own struct, so flows on different threads do not overwrite
  // each other's result as they could with `localtime`.
  localtime_r(&seconds, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
  return buf;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // `from_chars` does not accept a leading plus, so it is skipped here. The whole text has to be
  // used up: "3600" and "+3600" give 3600, while an empty text, "3600s" or a number too large for
  // int64 gives nullopt.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

Json driveResult(const Json& token, std::string clientId, std::int64_t defaultLifetime) {
  auto access = token.find("access_token");
  // An absent, null or empty access token fails the flow, so a result returned from here has a
  // usable text in `accessToken`.
  std::string accessToken = access == token.end() || access->is_null() ? "" : textForm(*access);
  if (accessToken.empty()) throw PlainException("Access token not found in response");
  std::int64_t lifetime = defaultLifetime;
  if (auto expires = token.find("expires_in"); expires != token.end() && !expires->is_null()) {
    // Going through the text form accepts the lifetime both as a number and as a text, so 3600 and
    // "3600" are the same. A value that is no integer falls back to the default of the service.
    lifetime = parseInteger(textForm(*expires)).value_or(defaultLifetime);
  }
  // The expiry is set a minute early so that the token is renewed before the server refuses it:
  // 3600 becomes 3540. A lifetime of 60 or less stays as it is, because subtracting would leave
  // zero or less.
  std::int64_t validFor = lifetime > 60 ? lifetime - 60 : lifetime;
  Json result = Json::object();
  result["accessToken"] = accessToken;
  auto refresh = token.find("refresh_token");
  // The key is present even without a refresh token, with null as its value, so the page finds the
  // same fields for each drive.
  result["refreshToken"] = refresh == token.end() || refresh->is_null() ? Json(nullptr) : Json(textForm(*refresh));
  result["expiresAt"] = localIsoTime(Clock::now() + std::chrono::seconds(validFor));
  // A refresh token is bound to the client it was issued to, so the id has to be kept with it for
  // later renewals.
  result["clientId"] = std::move(clientId);
  return result;
}

// ---- the flows

Task<Json> requestAppleWebCredential() {
  std::string state = generateCodeVerifier();
  std::string redirect = appleOauthRedirectUri();
  // Apple demands the `form_post` mode when name or email is requested, so the response mode and
  // the scope must be changed together.
  std::string url = authorizationUrl(endpoints().appleAuthorize, {{"client_id", kAppleClientId},
                                                                  {"redirect_uri", redirect},
                                                                  {"response_type", "code"},
                                                                  {"response_mode", "form_post"},
                                                                  {"scope", "name email"},
                                                                  {"state", state}});
  auto callback = co_await authenticateOAuth(kAppleCallbackScheme, url);
  std::string code = requireCode(callback, true);
  requireState(callback, state, "Apple OAuth state mismatch");
  auto username = callback.find("username");
  Json result = Json::object();
  // The code is not redeemed here. The client id and redirect address go with it because the token
  // request has to repeat the values used for authorization. `username` is null when the callback
  // has none.
  result["code"] = code;
  result["username"] = username == callback.end() ? Json(nullptr) : Json(username->second);
  result["clientId"] = kAppleClientId;
  result["redirectUri"] = redirect;
  co_return result;
}

Task<Json> requestGoogleToken(std::string scope, bool offline) {
  // The verifier stays in this coroutine until the token request; the address opened in the sheet
  // contains its hash alone. A new one is made for each sign-in.
  std::string verifier = generateCodeVerifier();
  std::string scheme = googleCallbackScheme();
  std::string redirect = scheme + ":/oauth2redirect";
  Query query = {{"client_id", googleClientId()},
                 {"redirect_uri", redirect},
                 {"response_type", "code"},
                 {"scope", scope},
                 {"code_challenge", generateCodeChallenge(verifier)},
                 {"code_challenge_method", "S256"}};
  if (offline) {
    // Google gives a refresh token for offline access, and on a repeated sign-in it does so only
    // if consent is asked again. Drive access needs both entries; the plain sign-in passes false
    // and leaves them out.
    query.emplace_back("access_type", "offline");
    query.emplace_back("prompt", "consent");
  }
  auto callback = co_await authenticateOAuth(scheme, authorizationUrl(endpoints().googleAuthorize, query));
  std::string code = requireCode(callback, false);
  Json token = co_await exchangeCodeForToken(googleClientId(), code, verifier, redirect, endpoints().googleToken);
  co_return token;
}

Task<Json> oauthGoogle() {
  Json token = co_await requestGoogleToken("email profile openid", false);
  auto id = token.find("id_token");
  if (id == token.end() || id->is_null()) throw PlainException("ID token not found in response");
  // The id token is the whole result of the plain sign-in. The access token in the same reply is
  // dropped.
  co_return Json{{"idToken", *id}};
}

Task<Json> oauthGoogleDrive() {
  Json token = co_await requestGoogleToken(kGoogleDriveScope, true);
  co_return driveResult(token, googleClientId(), kDefaultLifetime);
}

Task<Json> requestGithubCode() {
  std::string state = generateCodeVerifier();
  std::string url = authorizationUrl(endpoints().githubAuthorize, {{"client_id", kGithubClientId},
                                                                   {"redirect_uri", kGithubRedirect},
                                                                   {"scope", "read:user user:email"},
                                                                   {"state", state}});
  auto callback = co_await authenticateOAuth(kGithubCallbackScheme, url);
  std::string code = requireCode(callback, false);
  requireState(callback, state, "GitHub OAuth state mismatch");
  // The page gets the bare code. This flow makes no token request, so it needs no verifier and
  // relies on the state to tie the callback to its request.
  co_return Json{{"code", code}};
}

Task<Json> requestDropboxToken() {
  std::string verifier = generateCodeVerifier();
  std::string url = authorizationUrl(
      endpoints().dropboxAuthorize,
      {{"client_id", kDropboxClientId},
       {"redirect_uri", kDropboxRedirect},
       {"response_type", "code"},
       {"code_challenge", generateCodeChallenge(verifier)},
       {"code_challenge_method", "S256"},
       {"token_access_type", "offline"},
       {"scope", "files.content.read files.content.write files.metadata.read files.metadata.write"}});
  auto callback = co_await authenticateOAuth(kDropboxCallbackScheme, url);
  std::string code = requireCode(callback, false);
  Json token = co_await exchangeCodeForToken(kDropboxClientId, code, verifier, kDropboxRedirect,
                                             endpoints().dropboxToken);
  co_return driveResult(token, kDropboxClientId, kDefaultLifetime);
}

// The code goes to the app's own service, which holds the app secret; a
// state ties the callback to this request, since nothing else does.
Task<Json> requestBaiduPanToken() {
  std::string state = generateCodeVerifier();
  std::string url = authorizationUrl(endpoints().baiduPanAuthorize, {{"client_id", kBaiduPanClientId},
                                                                     {"redirect_uri", kBaiduPanRedirect},
                                                                     {"response_type", "code"},
                                                                     {"scope", "basic,netdisk"},
                                                                     {"state", state}});
  auto callback = co_await authenticateOAuth(kBaiduPanCallbackScheme, url);
  std::string code = requireCode(callback, false);
  requireState(callback, state, "Baidu Pan OAuth state mismatch");
  Json token = co_await exchangeBaiduPanCodeForToken(code);
  // Without an `expires_in` in the reply, the token counts as valid for 2592000 - 60 = 2591940
  // seconds.
  co_return driveResult(token, kBaiduPanClientId, kBaiduPanDefaultLifetime);
}

Task<Json> requestOneDriveToken() {
  std::string verifier = generateCodeVerifier();
  // State and verifier are drawn separately because the state is readable in the address. Using
  // one value for both would reveal the verifier before the code is redeemed.
  std::string state = generateCodeVerifier();
  std::string url = authorizationUrl(endpoints().oneDriveAuthorize, {{"client_id", kOneDriveClientId},
                                                                     {"redirect_uri", kOneDriveRedirect},
                                                                     {"response_type", "code"},
                                                                     {"response_mode", "query"},
                                                                     {"scope", kOneDriveScope},
                                                                     {"code_challenge", generateCodeChallenge(verifier)},
                                                                     {"code_challenge_method", "S256"},
                                                                     {"prompt", "consent"},
                                                                     {"state", state}});
  auto callback = co_await authenticateOAuth(kOneDriveCallbackScheme, url);
  std::string code = requireCode(callback, true);
  requireState(callback, state, "OneDrive OAuth state mismatch");
  Json token = co_await exchangeCodeForToken(kOneDriveClientId, code, verifier, kOneDriveRedirect,
                                             endpoints().oneDriveToken);
  Json result = driveResult(token, kOneDriveClientId, kDefaultLifetime);
  result["scope"] = kOneDriveScope;
  // This is the text "true", not a boolean, so a reader has to compare it as text.
  result["useAppFolder"] = "true";
  co_return result;
}

// Each flow logs its own failure before the group's frame answers it.
template <Task<Json> (*Flow)()>
Task<Json> guarded(const char* logText) {
  // The flow is a template parameter, so the compiler makes one wrapper for each. On success its
  // data is wrapped as the reply. On failure the log gets the flow's own text and the same error
  // goes on to the group.
  auto flow = Flow;
  Attempt<Json> data = co_await attempt(flow);
  if (data.ok()) co_return webviewOk(std::move(data).value());
  loger().error(logText, data.error());
  data.rethrow();
}

template <Task<Json> (*Flow)()>
CommandAction action(const char* logText) {
  // The lambda is no coroutine itself: it passes `logText` as a parameter into the frame of
  // `guarded`, so a running flow does not depend on the lambda object. The pointer is stored
  // without copying the text, so it has to be a literal or something that lives as long. The
  // call's arguments are ignored.
  return [logText](Json) { return guarded<Flow>(logText); };
}

}  // namespace

void setOAuthEndpointsForTests(std::optional<OAuthEndpoints> e) {
  // Passing nullopt restores the default endpoints. Copies already taken by `endpoints` are not
  // affected.
  std::lock_guard lock(endpointsMutex());
  endpointsOverride() = std::move(e);
}

std::string googleClientId() { return std::string(kGoogleClientIdPart) + ".apps.googleusercontent.com"; }
std::string googleCallbackScheme() { return std::string("com.googleusercontent.apps.") + kGoogleClientIdPart; }

std::string generateCodeVerifier() {
  std::array<unsigned char, 32> bytes{};
  // The array starts as zeros, so going on after a failure would give a predictable value;
  // `RAND_bytes` reports success with 1 and any other result stops the flow. 32 random bytes make
  // 43 base64url characters without padding, the shortest verifier that PKCE allows. The same
  // function supplies the state values.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no secure random source for the sign-in flow");
  }
  return base64UrlEncode(ByteView(bytes.data(), bytes.size()), false);
}

std::string generateCodeChallenge(const std::string& verifier) {
  // The S256 method hashes the verifier's text, not the 32 bytes it was made from. The challenge
  // has to use the same base64url form, or the server's comparison fails when the code is
  // redeemed.
  return base64UrlEncode(digest::sha256(verifier), false);
}

Task<Json> execAuthActions(Json args) {
  static const CommandGroup group{
      .logText = "webview call execAuthActions error",
      .actions =
          {
              {"oauthApple", action<requestAppleWebCredential>("Apple OAuth failed")},
              {"oauthGoogle", action<oauthGoogle>("Google OAuth failed")},
              {"oauthGithub", action<requestGithubCode>("GitHub OAuth failed")},
              {"oauthGoogleDrive", action<oauthGoogleDrive>("Google Drive OAuth failed")},
              {"oauthDropbox", action<requestDropboxToken>("Dropbox OAuth failed")},
              {"oauthBaiduPan", action<requestBaiduPanToken>("Baidu Pan OAuth failed")},
              {"oauthOneDrive", action<requestOneDriveToken>("OneDrive OAuth failed")},
          },
  };
  // The table is static, built on the first call and kept until the program ends, so the task can
  // be returned without awaiting it here. A table local to this function would be gone while the
  // flow still waits for the sheet.
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
