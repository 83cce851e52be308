/*
 * Plays the browser's part of a sign-in. authenticate records the request, lets the responder turn
 * it into a callback address, and completes with that address or with the exception the responder
 * threw. The responder from acceptWith reads the request's query to echo its state, using the same
 * parser that queryParameters and queryNames offer to tests.
 */
#include "support/core/fake_web_auth.h"


#include <cctype>

namespace vellari::test {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter A. An
    // incomplete or malformed escape is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string encode(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, because std::isalnum and the digit index below need non-negative
  // values. A space, 0x20, becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  // Cuts off the fragment: in "a?x=1#f" the marks are at 1 and 5, so 5 - 1 - 1 = 3 characters
  // remain, "x=1". Without a fragment the length is huge and substr stops at the end.
  std::string query = url.substr(q + 1, url.find('#', q) - q - 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

void FakeWebAuthSheet::authenticate(const std::string& url, const std::string& callbackScheme,
                                    platform::Completion<std::string> done) {
  Call call{url, callbackScheme};
  Responder responder;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // Copied under the lock and run outside it, so a responder may itself call calls().
    responder = respond;
  }
  std::string callback;
  try {
    callback = responder(call);
  } catch (...) {
    // Only the responder is inside the try: an exception from the successful completion below is
    // not caught here and cannot make done run twice.
    done(std::current_exception(), {});
    return;
  }
  done(nullptr, callback);
}

std::vector<FakeWebAuthSheet::Call> FakeWebAuthSheet::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeWebAuthSheet::Responder FakeWebAuthSheet::acceptWith(std::map<std::string, std::string> params) {
  return [params](const Call& call) {
    auto sent = queryParameters(call.url);
    std::vector<std::pair<std::string, std::string>> query(params.begin(), params.end());
    // The state goes last, after the params in their map order. A state given in params wins,
    // which lets a test send a mismatching one.
    if (!params.count("state") && sent.count("state")) query.emplace_back("state", sent["state"]);
    std::string url = call.callbackScheme + "://oauth2redirect";
    char sep = '?';
    for (const auto& [k, v] : query) {
      url += sep + encode(k) + "=" + encode(v);
      sep = '&';
    }
    return url;
  };
}

std::map<std::string, std::string> queryParameters(const std::string& url) {
  std::map<std::string, std::string> out;
  // emplace keeps the first value of a repeated name; queryNames lists each occurrence.
  for (auto& [k, v] : pairs(url)) out.emplace(k, v);
  return out;
}

std::vector<std::string> queryNames(const std::string& url) {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs(url)) out.push_back(k);
  return out;
}

}  // namespace vellari::test
