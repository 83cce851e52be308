// The error and crash reporting client.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellari::platform {

struct CrashReporterOptions {
  std::string dsn;
  std::string release;
  std::string distribution;
  bool sendDefaultPii = true;
  bool forwardLogs = true;
  double tracesSampleRate = 1.0;
  double profilesSampleRate = 1.0;
  double replaySessionSampleRate = 0.1;
  double replayOnErrorSampleRate = 1.0;
};

// One captured event. `level` is "fatal", "error", "warning", "info" or "debug".
struct CrashEvent {
  std::string kind;  // "exception" or "message"
  std::string level;
  std::string message;
  std::string exceptionType;
  std::string stackTrace;
  std::vector<std::string> fingerprint;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json contexts = nlohmann::ordered_json::object();
};

// Implemented by the library's file backend by default; a host may replace
// it. No method throws to its caller.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  CrashReporter() = default;
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  virtual void init(const CrashReporterOptions& options) = 0;
  // Events carry the scope's user, tags and contexts merged with their own.
  virtual void capture(const CrashEvent& event) = 0;
  virtual void setUser(std::optional<nlohmann::ordered_json> user) = 0;
  virtual void setTag(const std::string& key, const std::string& value) = 0;
  virtual void removeTag(const std::string& key) = 0;
  virtual void setContext(const std::string& key, const nlohmann::ordered_json& value) = 0;
  virtual void removeContext(const std::string& key) = 0;
};

}  // namespace vellari::platform
