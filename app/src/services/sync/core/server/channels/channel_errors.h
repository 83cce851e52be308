// The one mapping of a channel operation's failure to the AppException that
// leaves the channel, its log entry, and the failure codes that the channels
// share.
#pragma once

#include "utils/json_types.h"

#include <exception>
#include <optional>
#include <string>

namespace vellari::channel_errors {

// The texts are what the web application and the translations
// ("sync_errorCode_" + code) know, so they are values of the wire, not names
// to change.

// A provider refused or failed a request (the fallback of every channel).
inline constexpr const char* kRemoteService = "sync_remote_service_err";
// The provider refused the credentials (an HTTP 401, whatever the provider).
inline constexpr const char* kUnauthorized = "unauthorized";
// The round-trip probe of a channel's settings failed.
inline constexpr const char* kOriginTest = "sync_origin_test_err";

}  // namespace vellari::channel_errors

namespace vellari {

class BaseChannel;

// The named arguments of throwChannelException.
struct ChannelErrorOptions {
  // The operation's key; left out for "createClient".
  std::optional<std::string> path;
  // The code for failures that are not an AppException (else
  // "sync_remote_service_err"); an HTTP 401 is "unauthorized" whatever it is.
  std::optional<std::string> fallbackCode;
  // The code for an HTTP 404 of the provider.
  std::optional<std::string> notFoundCode;
};

// Maps a failure of `channel`'s operation `operation` to an AppException and
// logs it once; never returns. The data names origin, uid, operation, path
// (when given) and cause, then for a failure of the HTTP client statusCode
// (null without a reply) and response (the reply body, cut after 500
// characters). No text in it carries a query, a token or a header value.
[[noreturn]] void throwChannelException(const BaseChannel& channel, const std::string& operation,
                                        std::exception_ptr error, const std::string& stackTrace = {},
                                        const ChannelErrorOptions& options = {});

// The HTTP status of a failure of the HTTP client that carries a reply, else
// 0. Lets a channel treat a 404 of a delete as success.
int httpStatusOf(std::exception_ptr error);

// The error's text form for logs and error data, with secrets removed: the
// HTTP client's own safe text, an AppException's text, or what().
std::string safeErrorText(std::exception_ptr error);

// The data entries whose value is not null as key=value (texts unquoted),
// joined by one space.
std::string formatLogEntries(const Json& data);

// The data of an AppException raised again by an outer layer: `outer` with
// every entry of a map `inner` laid over it; a null (or absent) `inner` keeps
// `outer`; any other `inner` adds "sourceData" with its text form.
Json mergeErrorData(Json outer, const std::optional<Json>& inner);

}  // namespace vellari
