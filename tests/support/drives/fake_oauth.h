// The OAuth 2.0 side of the drive fakes: the access tokens a fake accepts and
// the refresh grant of its token endpoint, written from the protocol (RFC
// 6749 section 6, bearer tokens as in RFC 6750).
//
// A fake starts with one live access token and one refresh token. A request
// is let through only with "Authorization: Bearer <live token>"; a missing,
// wrong or expired token is refused (the fake builds the provider's own
// refusal from the reason). The token endpoint takes a form-encoded
// grant_type=refresh_token with the expected client_id (and scope, when the
// provider requires one), hands out a new live token and lets the old ones
// live on, as the providers do until their tokens run out.
#pragma once

#include "support/loopback_http_server.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari::test {

enum class TokenRefusal { missing, wrong, expired };

class FakeOAuthTokens {
 public:
  // `prefix` starts every token the fake makes ("gd-", "ms-", "dbx-").
  FakeOAuthTokens(std::string prefix, std::string clientId);

  // The token the fake started with, live until expired.
  std::string initialAccessToken() const;
  std::string refreshToken() const;
  // The last token handed out (the initial one before any refresh).
  std::string currentAccessToken() const;
  const std::string& clientId() const { return clientId_; }

  // Every live token expires: only a refresh brings the next request through.
  void expireAll();
  // The refresh grant requires this scope field exactly (OneDrive).
  void requireScope(std::string scope);
  // expires_in of the grant's reply; nullopt leaves the field out.
  void setExpiresIn(std::optional<long> seconds);
  // The next refresh answers with no access token (an empty JSON object).
  void answerNextRefreshWithoutToken();

  // nullopt when the request carries a live bearer token.
  std::optional<TokenRefusal> check(const LoopbackRequest& request) const;
  // The token endpoint's answer to `request` (a POST of the refresh grant).
  LoopbackResponse grant(const LoopbackRequest& request);

  std::size_t refreshCount() const;
  // The form fields of every grant request, in order.
  std::vector<std::vector<std::pair<std::string, std::string>>> grantForms() const;

 private:
  std::string next();

  std::string prefix_, clientId_;
  mutable std::mutex mu_;
  std::set<std::string> live_, expired_;
  std::string initial_, refresh_, current_;
  std::optional<std::string> scope_;
  std::optional<long> expiresIn_ = 3600;
  bool noTokenOnce_ = false;
  int serial_ = 0;
  std::vector<std::vector<std::pair<std::string, std::string>>> forms_;
};

// The pairs of an application/x-www-form-urlencoded body, decoded ("+" as a
// blank).
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body);
// A query value or form field decoded the way web servers do: "%XX" and "+"
// as a blank.
std::string formDecode(std::string_view text);

}  // namespace vellari::test
