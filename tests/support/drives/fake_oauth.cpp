/*
 * Issues and checks the bearer tokens the fake drives accept. The constructor makes a first access
 * token and a refresh token; grant() trades the refresh token for further access tokens, and
 * check() tells whether a request carries a live one. Tests steer the outcome through setters that
 * share the state under mu_.
 */
#include "support/drives/fake_oauth.h"

#include "support/http_query.h"

#include "utils/json_types.h"

#include <map>

namespace vellari::test {

std::string formDecode(std::string_view text) {
  // Plus signs go first: "a+b%2Bc" becomes "a b+c", while the other order would turn the decoded
  // plus into a space.
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percentDecode(plus);
}

std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  // Pairs keep their order and duplicates, so tests can see the form as it was sent.
  for (const auto& [k, v] : rawQuery(body)) out.emplace_back(formDecode(k), formDecode(v));
  return out;
}

FakeOAuthTokens::FakeOAuthTokens(std::string prefix, std::string clientId)
    : prefix_(std::move(prefix)), clientId_(std::move(clientId)) {
  initial_ = next();
  current_ = initial_;
  live_.insert(initial_);
  refresh_ = prefix_ + "refresh-" + std::to_string(++serial_);
}

// Takes no lock itself, as grant() calls it with mu_ held. One counter numbers access and refresh
// tokens.
std::string FakeOAuthTokens::next() { return prefix_ + "access-" + std::to_string(++serial_); }

std::string FakeOAuthTokens::initialAccessToken() const {
  std::lock_guard lock(mu_);
  return initial_;
}

std::string FakeOAuthTokens::refreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

std::string FakeOAuthTokens::currentAccessToken() const {
  std::lock_guard lock(mu_);
  return current_;
}

void FakeOAuthTokens::expireAll() {
  std::lock_guard lock(mu_);
  // Expired tokens are remembered so that check() can tell them from unknown ones. The refresh
  // token keeps working.
  expired_.insert(live_.begin(), live_.end());
  live_.clear();
}

void FakeOAuthTokens::requireScope(std::string scope) {
  std::lock_guard lock(mu_);
  scope_ = std::move(scope);
}

void FakeOAuthTokens::setExpiresIn(std::optional<long> seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

void FakeOAuthTokens::answerNextRefreshWithoutToken() {
  std::lock_guard lock(mu_);
  noTokenOnce_ = true;
}

std::optional<TokenRefusal> FakeOAuthTokens::check(const LoopbackRequest& request) const {
  auto authorization = request.header("authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) return TokenRefusal::missing;
  // 7 is the length of "Bearer ".
  const std::string token = authorization->substr(7);
  std::lock_guard lock(mu_);
  if (live_.count(token)) return std::nullopt;
  return expired_.count(token) ? TokenRefusal::expired : TokenRefusal::wrong;
}

LoopbackResponse FakeOAuthTokens::grant(const LoopbackRequest& request) {
  auto invalid = [](const std::string& error, int status = 400) {
    return LoopbackResponse::json(Json{{"error", error}, {"error_description", error}}.dump(), status);
  };
  if (request.method != "POST") return invalid("invalid_request", 405);
  if (request.header("content-type").value_or("").rfind("application/x-www-form-urlencoded", 0) != 0)
    return invalid("invalid_request");
  auto form = decodeForm(request.body);
  std::lock_guard lock(mu_);
  // Recorded before the fields are checked, so refused grants count in refreshCount() and
  // grantForms() too.
  forms_.push_back(form);
  std::map<std::string, std::string> fields(form.begin(), form.end());
  if (fields["grant_type"] != "refresh_token") return invalid("unsupported_grant_type");
  if (fields["client_id"] != clientId_) return invalid("invalid_client", 401);
  // A missing field reads as "" and fails the comparison.
  if (scope_ && fields["scope"] != *scope_) return invalid("invalid_scope");
  if (fields["refresh_token"] != refresh_) return invalid("invalid_grant");
  // Tested last, so a refused request does not use up the setting.
  if (noTokenOnce_) {
    noTokenOnce_ = false;
    return LoopbackResponse::json("{}");
  }
  current_ = next();
  // Earlier access tokens stay live until expireAll(), and the refresh token is not replaced.
  live_.insert(current_);
  Json reply = {{"access_token", current_}, {"token_type", "Bearer"}};
  if (expiresIn_) reply["expires_in"] = *expiresIn_;
  return LoopbackResponse::json(reply.dump());
}

std::size_t FakeOAuthTokens::refreshCount() const {
  std::lock_guard lock(mu_);
  return forms_.size();
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakeOAuthTokens::grantForms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

}  // namespace vellari::test
