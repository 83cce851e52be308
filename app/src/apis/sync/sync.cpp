/*
 * Takes and releases the sync token through a fresh getApi client per call. getSyncTokenService
 * turns an HttpError into an AppException that keeps the service's own code where the reply has
 * one.
 */
#include "apis/sync/sync.h"

#include "apis/api/api.h"
#include "net/http_error.h"
#include "utils/exception.h"
#include "utils/json_text.h"

namespace vellari {

namespace {

constexpr const char* kSyncTokenPath = "/api/sync/token";

// Text is returned without the quotes dump would add; a numeric code 409 becomes "409".
std::string textOf(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The envelope the service answered with, when the failure carries one.
std::optional<Json> replyEnvelope(const HttpError& error) {
  if (!error.response() || error.body().empty()) return std::nullopt;
  Json body;
  try {
    body = parseJsonText(error.body());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  auto code = body.find("code");
  if (code == body.end() || code->is_null()) return std::nullopt;
  return body;
}

}  // namespace

Task<void> getSyncTokenService(std::string channel) {
  // Filled in the handler and thrown after it. Only HttpError is translated, so an AppException
  // from getApi passes through.
  std::optional<AppException> refusal;
  try {
    auto client = co_await getApi();
    auto request = HttpRequest::make("POST", kSyncTokenPath);
    request.setJson(Json{{"channel", channel}});
    co_await client->send(std::move(request));
  } catch (const HttpError& e) {
    if (auto envelope = replyEnvelope(e)) {
      // Indexing inserts a null when the key is absent, so a missing message and a null one both
      // leave the text empty.
      const Json& message = (*envelope)["message"];
      std::optional<std::string> text;
      if (!message.is_null()) text = textOf(message);
      refusal.emplace(textOf((*envelope)["code"]), text);
    } else {
      refusal.emplace("system", e.message());
    }
  }
  if (refusal) throw *refusal;
}

Task<void> releaseSyncLockService() {
  auto client = co_await getApi();
  auto request = HttpRequest::make("DELETE", kSyncTokenPath);
  co_await client->send(std::move(request));
}

}  // namespace vellari
