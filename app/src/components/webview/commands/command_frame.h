// The reply protocol shared by every command group: the reply map, the reply
// to an unrecognised action and the reply to a failure.
#pragma once

#include "utils/json_types.h"

#include <exception>
#include <optional>
#include <string>

namespace vellari {

// {"error": error or null, "data": data}; both keys are always present.
Json webviewReply(std::optional<std::string> error, Json data);
inline Json webviewOk(Json data) { return webviewReply(std::nullopt, std::move(data)); }
inline Json webviewError(std::string error) { return webviewReply(std::move(error), nullptr); }

// The error "action: <text form of action>, not found" with data null.
Json actionNotFoundReply(const Json& action);

// The text that the page receives for a failure: an AppException's text form,
// "PlatformException(code, message)" for a platform error, the description of
// any other exception.
std::string failureText(std::exception_ptr error);

// Logs the failure with `logText` through the logger's error operation (when
// logText is given) and builds the failure reply with `data` (null for every
// group but the sync group, which answers false).
Json failureReply(std::exception_ptr error, const char* logText, Json data = nullptr);

}  // namespace vellari
