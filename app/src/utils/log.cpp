/*
 * Masks secrets in text and JSON, then hands the result to standard output (log lines, request
 * summaries) or to the platform's crash reporter (errors, messages). redactSecrets makes one
 * left-to-right pass over flat text; redactJson walks a JSON value, masks by member name and
 * passes other strings to redactSecrets. Printed lines share one mutex. Loger::log prints nothing
 * until initLoger has run, while Loger::request prints regardless. The functions that use the
 * crash reporter do nothing when there is none, and swallow exceptions.
 */
#include "utils/log.h"

#include "runtime/app_loop.h"
#include "runtime/await_platform.h"
#include "utils/exception.h"
#include "utils/text.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <iostream>
#include <mutex>

namespace vellari {

namespace {

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm; localtime would share one static buffer between
  // threads.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Built on the first call, so code that logs during static initialisation finds it ready.
std::mutex& printMutex() {
  static std::mutex m;
  return m;
}

// Atomic because initLoger may set it while another thread is in Loger::log.
std::atomic<bool>& printerSubscribed() {
  static std::atomic<bool> on{false};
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

// Null when the platform has no crash reporter, so callers test it before use. The pointer does
// not own the reporter.
platform::CrashReporter* reporter() { return platform::current().crashReporter.get(); }

// The text of an error and the name of its kind, for a crash event.
std::string describe(std::exception_ptr e, std::string& type) {
  // Rethrowing is how the type behind an exception_ptr is found. The first matching handler wins,
  // so the specific types stand before std::exception. The pointer must not be null, which
  // Loger::error checks.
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
    // Both code and message must match; a "CANCELED" error with another message is still reported.
    return ex.code() == "CANCELED" && ex.message() == "User canceled authentication";
  } catch (...) {
    return false;
  }
}

// ---- redaction -------------------------------------------------------------

constexpr const char* kMask = "***";

// The cast matters: isalnum is undefined for negative values, which bytes from 0x80 up are where
// char is signed.
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '~' || c == '+' || c == '/' || c == '=';
}

// Drops separators and case so that one spelling covers many: "X-Amz-Signature" becomes
// "xamzsignature".
std::string normalise(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.') continue;
    n += toLowerAscii(c);
  }
  return n;
}

// Names whose values are secrets: tokens, keys, secrets, passwords,
// signatures and credentials, however they are spelt (access_token,
// X-Amz-Signature, accessKeySecret, webview__auth_token_u1, ...).
bool isSecretName(std::string_view name) {
  std::string n = normalise(name);
  if (n.empty()) return false;
  // Matched anywhere in the normalised name and therefore written in lower case without
  // separators; a harmless name such as "tokenCount" is masked too.
  static const char* const contained[] = {"token",      "secret",     "password",   "passwd",
                                          "signature",  "authorization", "apikey", "accesskey",
                                          "accountkey", "privatekey", "credential", "cookie",
                                          "sessionkey"};
  for (const char* c : contained) {
    if (n.find(c) != std::string::npos) return true;
  }
  // Too short to match as a part: "key" would also hit "keyboard" and "monkey".
  static const char* const exact[] = {"key", "sig", "sas", "pwd"};
  for (const char* e : exact) {
    if (n == e) return true;
  }
  return false;
}

// Header-like names whose unquoted value runs to the end of the line
// ("Authorization: Basic abc", "Cookie: a=b; c=d").
bool isLineValueName(std::string_view name) {
  std::string n = normalise(name);
  return n == "authorization" || n == "proxyauthorization" || n == "cookie" || n == "setcookie";
}

// The word must be given in lower case, and `at` must not exceed text.size(), or the unsigned
// subtraction wraps.
bool startsWithIcase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (toLowerAscii(text[at + k]) != word[k]) return false;
  }
  return true;
}

// Skips a quoted text starting at `i` (the opening quote); returns the index
// of the closing quote, or text.size() when there is none.
std::size_t skipQuoted(std::string_view text, std::size_t i) {
  char q = text[i];
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != q) {
    // A backslash takes the next character with it, so an escaped quote does not end the text. The
    // bounds test keeps the result from passing text.size().
    if (text[j] == '\\' && j + 1 < text.size()) ++j;
    ++j;
  }
  return j;
}

// A JSON web token: three Base64url parts joined by ".", the first "eyJ".
std::size_t jwtLength(std::string_view text, std::size_t i) {
  if (text.compare(i, 3, "eyJ") != 0) return 0;
  std::size_t j = i;
  int dots = 0;
  while (j < text.size()) {
    char c = text[j];
    if (c == '.') {
      ++dots;
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
      break;
    }
    ++j;
  }
  // "eyJa.b.c" gives 8; "eyJa.b" has one dot, gives 0 and is then read as an ordinary name.
  return dots >= 2 ? j - i : 0;
}

}  // namespace

std::string redactSecrets(const std::string& input) {
  std::string_view text(input);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Everything before i has been copied or masked. Each branch that continues has moved i forward,
  // so the loop ends.
  while (i < n) {
    char c = text[i];
    bool boundary = i == 0 || !isNameChar(text[i - 1]);

    // user:password@ in an address.
    if (c == ':' && i >= 1 && text.compare(i, 3, "://") == 0) {
      std::size_t j = i + 3;
      // Finds the "@" and the first colon before it, stopping where the host part must have ended.
      // "://u:pw@h" becomes "://u:***@h"; the user name stays.
      std::size_t at = std::string::npos, colon = std::string::npos;
      for (std::size_t k = j; k < n; ++k) {
        char d = text[k];
        if (d == '@') { at = k; break; }
        if (d == ':' && colon == std::string::npos) colon = k;
        if (d == '/' || d == '?' || d == '#' || isAsciiSpace(d) ||
            d == '"' || d == '\'')
          break;
      }
      if (at != std::string::npos && colon != std::string::npos && colon < at) {
        out.append(text.substr(i, colon + 1 - i));
        out += kMask;
        i = at;
        continue;
      }
      out.append("://");
      i += 3;
      continue;
    }

    if (boundary && isNameChar(c)) {
      // Bearer tokens.
      if (startsWithIcase(text, i, "bearer")) {
        std::size_t j = i + 6;
        std::size_t k = j;
        while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
        std::size_t t = k;
        while (t < n && isTokenChar(text[t])) ++t;
        // Needs at least one blank and one token character after the word: "Bearer abc" becomes
        // "Bearer ***", while "bearerId" falls through and is read as a name.
        if (k > j && t > k) {
          out.append(text.substr(i, k - i));
          out += kMask;
          i = t;
          continue;
        }
      }
      // Must come before the name scan, since all characters of such a token are name characters
      // and it would be copied out as a name.
      if (std::size_t len = jwtLength(text, i)) {
        out += kMask;
        i += len;
        continue;
      }
      std::size_t e = i;
      while (e < n && isNameChar(text[e])) ++e;
      std::string_view name = text.substr(i, e - i);
      char before = i > 0 ? text[i - 1] : '\0';
      // The name is copied here, before it is known what follows. The branches below append only
      // from i on, or the name would appear twice.
      out.append(name);
      i = e;
      // Query parameters: every value goes (signed addresses carry their
      // signatures, credentials and tokens there under many names).
      if ((before == '?' || before == '&') && i < n && text[i] == '=') {
        // "?a=1&b=2" becomes "?a=***&b=***". The delimiter is left for the loop, so the "&" is
        // there as `before` when the next name is read.
        std::size_t v = i + 1;
        while (v < n && text[v] != '&' && text[v] != '#' && text[v] != '"' && text[v] != '\'' &&
               text[v] != '<' && text[v] != '>' && !isAsciiSpace(text[v]))
          ++v;
        out += '=';
        if (v > i + 1) out += kMask;
        i = v;
        continue;
      }
      // XML elements: the error replies of the object stores echo the
      // signature they were given (<SignatureProvided>) and key ids this
      // way. <Key> there names an object, not a key.
      if (before == '<' && i < n && text[i] == '>' && isSecretName(name) && normalise(name) != "key") {
        std::size_t v = i + 1;
        while (v < n && text[v] != '<') ++v;
        out += '>';
        if (v > i + 1) out += kMask;
        i = v;
        continue;
      }
      // The value after any other name is scanned as ordinary text, so a bearer token inside it is
      // still masked.
      if (!isSecretName(name)) continue;
      // name, an optional closing quote, blanks, ":" or "=", blanks, value.
      // The quotes may be escaped when JSON sits inside a JSON text.
      std::size_t k = i;
      while (k < n && text[k] == '\\') ++k;
      if (k < n && (text[k] == '"' || text[k] == '\'')) ++k;
      while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
      // Without a separator the name is just a word, as in "token expired", and the text goes on
      // unchanged.
      if (k >= n || (text[k] != ':' && text[k] != '=')) continue;
      ++k;
      while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k >= n) continue;
      std::size_t bs = k;
      while (bs < n && text[bs] == '\\') ++bs;
      char v0 = bs < n ? text[bs] : '\0';
      if (v0 == '{' || v0 == '[') continue;  // nested values are scanned on their own
      if (v0 == '"' || v0 == '\'') {
        std::size_t open = bs + 1;
        // The closing quote (escaped or not) is copied by the loop.
        std::size_t close;
        if (bs == k) {
          close = skipQuoted(text, k);
        } else {
          // The opening quote with its backslashes is the search pattern, so a value opened by \"
          // ends at the next \".
          close = text.find(text.substr(k, open - k), open);
          // With no closing quote, as in a cut-off text, the whole rest is masked; skipQuoted
          // gives the same result for a plain quote.
          if (close == std::string::npos) close = n;
        }
        out.append(text.substr(i, open - i));
        if (close > open) out += kMask;
        i = close;
        continue;
      }
      // A null shows that the value is absent, so it stays readable. The test of the next
      // character keeps "nullable" from passing as null.
      if (text.compare(k, 4, "null") == 0 && (k + 4 == n || !isNameChar(text[k + 4]))) continue;
      std::size_t v = k;
      // Such values contain blanks and semicolons. The other rule would stop "Basic abc" at the
      // blank and leave "abc" readable.
      if (isLineValueName(name)) {
        while (v < n && text[v] != '\n' && text[v] != '\r' && text[v] != '"') ++v;
      } else {
        // "token=abc, retry=2" becomes "token=***, retry=2".
        while (v < n && !isAsciiSpace(text[v]) && text[v] != ',' &&
               text[v] != ';' && text[v] != '&' && text[v] != '}' && text[v] != ']' &&
               text[v] != ')' && text[v] != '"' && text[v] != '\'' && text[v] != '<' &&
               text[v] != '>')
          ++v;
      }
      out.append(text.substr(i, k - i));
      if (v > k) out += kMask;
      i = v;
      continue;
    }

    out += c;
    ++i;
  }
  return out;
}

// Returns a masked copy and leaves the argument as it is. Recurses once per nesting level.
Json redactJson(const Json& value) {
  if (value.is_string()) return redactSecrets(value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(redactJson(e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto& v = it.value();
      // Numbers and booleans under a secret name are masked too and become strings: {"pwd": 12,
      // "n": 5} gives {"pwd": "***", "n": 5}. Null stays null, and containers go through the
      // recursion.
      if (isSecretName(it.key()) && !v.is_null() && !v.is_object() && !v.is_array()) {
        out[it.key()] = kMask;
      } else {
        out[it.key()] = redactJson(v);
      }
    }
    return out;
  }
  return value;
}

Loger& loger() {
  // Never deleted, so the reference stays valid for code that still logs while static objects are
  // destroyed at exit.
  static Loger* l = new Loger();
  return *l;
}

void initLoger() { printerSubscribed() = true; }

void Loger::log(LogLevel level, const std::string& message) {
  (void)level;  // every level prints with the same label
  if (!printerSubscribed()) return;
  // Time and masking are done before the lock is taken, so other threads wait only for the output
  // itself.
  std::string line = "\033[32m[INFO]\033[0m " + localTimeText() + ": " + redactSecrets(message);
  std::lock_guard lock(printMutex());
  std::cout << line << std::endl;
}

// With an exception, the event carries its description and the stack trace, and `message` is not
// sent. Without one, only `message` is sent.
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
  try {
    // The replace handler substitutes bytes that are not valid UTF-8. The default handler would
    // throw, and the catch below would drop the whole line.
    std::string body = redactJson(summary).dump(2, ' ', false, Json::error_handler_t::replace);
    std::string line = "\033[35m[Request]\033[0m " + localTimeText() + " " + body;
    std::lock_guard lock(printMutex());
    std::cout << line << std::endl;
  } catch (...) {
  }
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
    // Same rule as redactJson: a secret name masks the whole value, and any other value is
    // searched for secrets.
    for (const auto& [k, v] : tags) ev.tags[k] = isSecretName(k) ? std::string(kMask) : redactSecrets(v);
    ev.contexts["diagnostics"] = redactJson(diagnostics);
    for (const auto& f : fingerprint) ev.fingerprint.push_back(redactSecrets(f));
    r->capture(ev);
  } catch (...) {
  }
}

Task<void> setSentryAccountId(std::optional<std::string> accountId) {
  try {
    auto* r = reporter();
    if (!r) co_return;
    // An absent id and a blank one both end up empty, and both clear the account below.
    std::string id = accountId.value_or("");
    const char* blanks = " \t\r\n\v\f";
    auto b = id.find_first_not_of(blanks);
    auto e = id.find_last_not_of(blanks);
    // Trims both ends: " u1 " has b = 1 and e = 2, so two characters are kept. For blanks alone b
    // is npos and substr is not called.
    id = b == std::string::npos ? std::string() : id.substr(b, e - b + 1);
    if (!id.empty()) {
      Json user = Json::object();
      user["id"] = id;
      user["data"] = Json{{"account_id", id}};
      r->setUser(user);
      r->setTag("account_id", id);
      r->setContext("account", Json{{"account_id", id}});
    } else {
      // Undoes all three places set above; a place added there needs its removal here, or the
      // previous account would remain on later events.
      r->setUser(std::nullopt);
      r->removeTag("account_id");
      r->removeContext("account");
    }
  } catch (...) {
  }
  co_return;
}

// The fixed text is sent only if `e` is null; otherwise the report describes the exception, unless
// it is one that suppressed() holds back.
void reportDetachedFailure(std::exception_ptr e) {
  loger().error("uncaught error in a background task", e);
}

}  // namespace vellari
