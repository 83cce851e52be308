// The app's one error type, with the shared vocabulary of error codes.
#pragma once

#include "utils/json_types.h"

#include <exception>
#include <optional>
#include <string>

namespace vellari {

// Raised for every failure the app reports; immutable once raised.
// `code` is one of the shared codes ("system", "unauthorized", "user_notFound",
// "sync_remote_service_err", ...) or a code of the web service as decimal text.
class AppException : public std::exception {
 public:
  explicit AppException(std::string code, std::optional<std::string> message = std::nullopt,
                        std::optional<Json> data = std::nullopt);

  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<Json>& data() const { return data_; }

  // The message when present and not empty, else "error_app_" + code.
  std::string errorMessage() const;
  // False exactly for the non-reportable codes "sync_channel_notConfigured" and "1003".
  bool shouldReportToSentry() const;
  // {"message": errorMessage, "code": code, "data": data or null}.
  Json toJson() const;
  // "AppException: [code] errorMessage", then "\nData: {k: v, ...}" when data is present.
  std::string toString() const;

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string code_;
  std::optional<std::string> message_;
  std::optional<Json> data_;
  std::string what_;
};

// Writes a JSON value the way the app's error texts show maps: {key: value, ...}
// with unquoted keys and texts, lists as [a, b].
std::string mapToDisplayString(const Json& value);

}  // namespace vellari
