// The app's logger: records printed to the console in colour, errors sent to
// crash reporting (and printed nowhere), request summaries and crash-report
// tagging by account.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

enum class LogLevel { debug, info, warning, error };

// The named logger "vellari".
class Loger {
 public:
  // Prints "\033[32m[INFO]\033[0m YYYY-MM-DD HH:MM:SS: message" (label INFO for
  // every level) to standard output.
  void log(LogLevel level, const std::string& message);
  void info(const std::string& message) { log(LogLevel::info, message); }
  void warning(const std::string& message) { log(LogLevel::warning, message); }
  void debug(const std::string& message) { log(LogLevel::debug, message); }

  // Prints nothing. Sends the failure to crash reporting, except a cancelled
  // device authentication and an AppException whose shouldReportToSentry is
  // false. With an error, the error is captured (not the message); without
  // one, the message is captured at the level error. Never throws.
  void error(const std::string& message, std::exception_ptr error = nullptr,
             const std::string& stackTrace = {});

  // Prints "\033[35m[Request]\033[0m <local time> " and the map indented by two
  // (whether or not initLoger ran).
  void request(const Json& summary);

  // Captures "webview resource load error" with tags, the "diagnostics"
  // context and the fingerprint (when not empty). Never throws.
  void sentryMessage(const Json& diagnostics, const std::vector<std::string>& fingerprint,
                     LogLevel level, const std::map<std::string, std::string>& tags);
};

// The process-wide logger, created on first use.
Loger& loger();

// Subscribes the console printer; start-up calls it first. Records logged
// before it are not printed.
void initLoger();

// Tags crash reports with the account (trimmed); null or blank clears the
// user, the tag "account_id" and the context "account". Never throws.
Task<void> setSentryAccountId(std::optional<std::string> accountId);

// Removes secrets from a text before it reaches a log, a crash event or an
// error text: values of query parameters, bearer tokens, JSON web tokens,
// passwords in addresses, and the values of secret-bearing names (tokens,
// keys, secrets, passwords, signatures, credentials) in "name=value",
// "name: value" and JSON form. Each removed value becomes "***"; the names
// stay, and applying it twice changes nothing more.
std::string redactSecrets(const std::string& text);
// The same for a JSON value: members with a secret-bearing name lose their
// value, and every text is passed through redactSecrets.
Json redactJson(const Json& value);

}  // namespace vellari
