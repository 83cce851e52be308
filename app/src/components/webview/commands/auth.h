// The web application's command group for signing in and authorising the
// cloud drives (execAuthActions). Each action runs one OAuth 2.0
// authorisation in the platform's web-authentication sheet, waits for the
// callback address of the app's own scheme, checks it, and for the drives
// exchanges the code for tokens. Nothing is stored here.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <optional>
#include <string>

namespace vellari {

// Answers one call of the handler execAuthActions.
Task<Json> execAuthActions(Json args);

// The providers' authorisation and token endpoints.
struct OAuthEndpoints {
  std::string appleAuthorize = "https://appleid.apple.com/auth/authorize";
  std::string googleAuthorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string googleToken = "https://oauth2.googleapis.com/token";
  std::string githubAuthorize = "https://github.com/login/oauth/authorize";
  std::string dropboxAuthorize = "https://www.dropbox.com/oauth2/authorize";
  std::string dropboxToken = "https://api.dropboxapi.com/oauth2/token";
  std::string baiduPanAuthorize = "https://openapi.baidu.com/oauth/2.0/authorize";
  std::string oneDriveAuthorize = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string oneDriveToken = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
};
// Tests point the flows at their own endpoints; nullopt restores these.
void setOAuthEndpointsForTests(std::optional<OAuthEndpoints> endpoints);

// The callback schemes that the sheet waits for, one per flow (the host
// registers each with the desktop as a URL handler).
inline constexpr const char* kAppleCallbackScheme = "vellari-apple";
inline constexpr const char* kGithubCallbackScheme = "vellari-github";
inline constexpr const char* kDropboxCallbackScheme = "vellari-dropbox";
inline constexpr const char* kBaiduPanCallbackScheme = "vellari-baidu-pan";
inline constexpr const char* kOneDriveCallbackScheme = "vellari-onedrive";
// Google's installed-app client: the reversed client id.
std::string googleCallbackScheme();
std::string googleClientId();

// 32 secure random bytes in URL-safe Base64 without "=" (43 characters);
// also the form of every "state".
std::string generateCodeVerifier();
// URL-safe Base64 (no "=") of the SHA-256 of the verifier (method S256).
std::string generateCodeChallenge(const std::string& verifier);

}  // namespace vellari
