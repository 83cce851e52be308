/*
 * Turns whatever a channel operation threw into one logged AppException. throwChannelException
 * collects the context into a JSON object, logs it as key=value text, then picks the code: an
 * AppException keeps its own, while other errors get one from the HTTP status or the caller's
 * options. The helpers render errors with secrets redacted, merge nested error data and read a
 * status from an exception.
 */
#include "services/sync/core/server/channels/channel_errors.h"

#include "net/http_error.h"
#include "services/sync/core/server/channels/base.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace vellari {

namespace {

constexpr std::size_t kMaxResponseChars = 500;

// The first `limit` characters of UTF-8 text (counting code points, so a
// character is never split), then "..." when anything was cut.
std::string cutText(const std::string& text, std::size_t limit) {
  std::size_t n = utf8::prefixLength(text, limit);
  return n == text.size() ? text : text.substr(0, n) + "...";
}

}  // namespace

// Rethrows to find the type; the first matching handler wins, so the general std::exception case
// stays behind the two that use toString.
std::string safeErrorText(std::exception_ptr error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return redactSecrets(e.toString());
  } catch (const AppException& e) {
    return redactSecrets(e.toString());
  } catch (const std::exception& e) {
    return redactSecrets(e.what());
  } catch (...) {
    return "unknown error";
  }
}

std::string formatLogEntries(const Json& data) {
  std::string out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Null entries are left out of the log line, such as the status code of a request that got no
    // response.
    if (it->is_null()) continue;
    if (!out.empty()) out += ' ';
    out += it.key();
    out += '=';
    out += it->is_string() ? it->get<std::string>() : mapToDisplayString(*it);
  }
  return out;
}

Json mergeErrorData(Json outer, const std::optional<Json>& inner) {
  if (!inner || inner->is_null()) return outer;
  if (inner->is_object()) {
    // Inner values win on equal keys, so an error that passes through two mappings keeps the
    // operation and path recorded closest to its origin.
    for (auto it = inner->begin(); it != inner->end(); ++it) outer[it.key()] = *it;
    return outer;
  }
  // Data that is no object has no keys to merge and is kept as text under one key.
  outer["sourceData"] = mapToDisplayString(*inner);
  return outer;
}

void throwChannelException(const BaseChannel& channel, const std::string& operation, std::exception_ptr error,
                           const std::string& stackTrace, const ChannelErrorOptions& options) {
  // A null `error` is accepted: the cause reads "null" and the fallback code applies.
  Json data = Json::object();
  data["origin"] = channel.origin();
  data["uid"] = channel.accountId();
  data["operation"] = operation;
  if (options.path) data["path"] = *options.path;
  data["cause"] = safeErrorText(error);

  const HttpError* http = nullptr;
  const AppException* app = nullptr;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const HttpError& e) {
    http = &e;
  } catch (const AppException& e) {
    app = &e;
  } catch (...) {
  }
  // `http` and `app` point into the exception object, which `error` keeps
  // alive for the rest of this call.
  if (http) {
    if (http->response()) {
      data["statusCode"] = http->statusCode();
      const std::string& body = http->body();
      // Provider error bodies may echo a signed address or a token: redact
      // before cutting, so that a cut never leaves a secret's beginning.
      if (!body.empty()) data["response"] = cutText(redactSecrets(body), kMaxResponseChars);
    } else {
      data["statusCode"] = nullptr;
    }
  }

  // Logged before either throw, while `data` is still whole; both throws move it away.
  loger().error("sync channel error " + formatLogEntries(data), error, stackTrace);

  // Code and message pass through unchanged, so a specific code raised inside the operation isn't
  // replaced by the fallback.
  if (app) throw AppException(app->code(), app->message(), mergeErrorData(std::move(data), app->data()));

  std::string code = options.fallbackCode.value_or(channel_errors::kRemoteService);
  if (http && http->response()) {
    // 401 overrides even a caller's fallback code. A 404 changes the code only if the caller named
    // one for it; a 500 keeps the fallback.
    if (http->statusCode() == 401) {
      code = channel_errors::kUnauthorized;
    } else if (http->statusCode() == 404 && options.notFoundCode) {
      code = *options.notFoundCode;
    }
  }
  throw AppException(code, std::nullopt, std::move(data));
}

// Gives 0 for no error, for an HTTP failure without a response and for other exception types, so 0
// means that no status is known.
int httpStatusOf(std::exception_ptr error) {
  if (!error) return 0;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return e.response() ? e.statusCode() : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace vellari
