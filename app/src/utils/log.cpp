#include "utils/log.h"

#include "runtime/await_platform.h"
#include "utils/exception.h"

#include <boost/asio/post.hpp>

#include <ctime>
#include <iostream>
#include <mutex>
#include <regex>

namespace vellari {

namespace {

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::mutex& printMutex() {
  static std::mutex m;
  return m;
}

bool& printerSubscribed() {
  static bool on = false;
  return on;
}

const char* levelText(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "info";
}

platform::CrashReporter* reporter() {
  return platform::current().crashReporter.get();
}

// The dynamic type of an exception, for the event's exception type.
std::string describe(std::exception_ptr e, std::string& type) {
  try {
    std::rethrow_exception(e);
  } catch (const AppException& ex) {
    type = "AppException";
    return ex.toString();
  } catch (const platform::PlatformError& ex) {
    type = "PlatformException";
    return "PlatformException(" + ex.code() + ", " + ex.message() + ")";
  } catch (const std::exception& ex) {
    type = "Exception";
    return ex.what();
  } catch (...) {
    type = "Unknown";
    return "unknown error";
  }
}

// Whether `error` must not be reported: a cancelled device authentication, or
// an AppException that is not reportable.
bool suppressed(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppException& ex) {
    return !ex.shouldReportToSentry();
  } catch (const platform::PlatformError& ex) {
    return ex.code() == "CANCELED" && ex.message() == "User canceled authentication";
  } catch (...) {
    return false;
  }
}

}  // namespace

Loger& loger() {
  static Loger* l = new Loger();
  return *l;
}

void initLoger() { printerSubscribed() = true; }

void Loger::log(LogLevel level, const std::string& message) {
  (void)level;
  std::lock_guard lock(printMutex());
  std::cout << "\033[32m[INFO]\033[0m " << localTimeText() << ": " << redactSecrets(message) << std::endl;
}

void Loger::error(const std::string& message, std::exception_ptr error, const std::string& stackTrace) {
  try {
    if (error && suppressed(error)) return;
    auto* r = reporter();
    if (!r) return;
    platform::CrashEvent ev;
    ev.level = "error";
    if (error) {
      ev.kind = "exception";
      ev.message = redactSecrets(describe(error, ev.exceptionType));
      ev.stackTrace = redactSecrets(stackTrace);
    } else {
      ev.kind = "message";
      ev.message = redactSecrets(message);
    }
    r->capture(ev);
  } catch (...) {
    // Crash reporting never fails its caller.
  }
}

void Loger::request(const Json& summary) {
  std::lock_guard lock(printMutex());
  std::cout << "\033[35m[Request]\033[0m " << localTimeText() << " "
            << redactSecrets(summary.dump(2)) << std::endl;
}

void Loger::sentryMessage(const Json& diagnostics, const std::vector<std::string>& fingerprint,
                          LogLevel level, const std::map<std::string, std::string>& tags) {
  try {
    auto* r = reporter();
    if (!r) return;
    platform::CrashEvent ev;
    ev.kind = "message";
    ev.level = levelText(level);
    ev.message = "webview resource load error";
    for (const auto& [k, v] : tags) ev.tags[k] = redactSecrets(v);
    ev.contexts["diagnostics"] = Json::parse(redactSecrets(diagnostics.dump()));
    if (!fingerprint.empty()) ev.fingerprint = fingerprint;
    r->capture(ev);
  } catch (...) {
  }
}

Task<void> setSentryAccountId(std::optional<std::string> accountId) {
  try {
    auto* r = reporter();
    if (!r) co_return;
    std::string id = accountId.value_or("");
    auto b = id.find_first_not_of(" \t\r\n");
    auto e = id.find_last_not_of(" \t\r\n");
    id = b == std::string::npos ? std::string() : id.substr(b, e - b + 1);
    if (!id.empty()) {
      Json user = {{"id", id}, {"data", {{"account_id", id}}}};
      r->setUser(user);
      r->setTag("account_id", id);
      r->setContext("account", Json{{"account_id", id}});
    } else {
      r->setUser(std::nullopt);
      r->removeTag("account_id");
      r->removeContext("account");
    }
  } catch (...) {
  }
  co_return;
}

std::string redactSecrets(const std::string& text) {
  // Query strings: keep the names, drop the values.
  static const std::regex query(R"(([?&][^=&#\s"']+=)[^&#\s"']*)");
  // Authorization-like headers and bearer tokens.
  static const std::regex bearer(R"((\b(?:Bearer|Basic|OSS|AWS4-HMAC-SHA256|SharedKey)\s+)[^\s"',]+)",
                                 std::regex::icase);
  // Secret-bearing keys in JSON ("key": "value") or key=value form.
  static const std::regex keyed(
      R"re((["']?(?:access_token|refresh_token|token|secret|secretKey|secret_key|accessKey|access_key|accessKeyId|accessKeySecret|secretAccessKey|password|passwd|authorization|signature|sessionToken|x-amz-security-token|apiKey|api_key|sas|sig|key)["']?\s*[:=]\s*)(["']?)[^"'\s,&}]*)re",
      std::regex::icase);
  std::string out = std::regex_replace(text, query, "$1***");
  out = std::regex_replace(out, bearer, "$1***");
  out = std::regex_replace(out, keyed, "$1$2***");
  return out;
}

void reportDetachedFailure(std::exception_ptr e) {
  loger().error("uncaught error in a background task", e);
}

}  // namespace vellari
