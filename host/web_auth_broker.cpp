/*
 * Pairs each sign-in with the callback address that ends it, keeping at most one session per
 * lower-cased scheme. `start` stores the session, arms its timer and only then opens the browser.
 * A callback address, a time-out, a browser failure, a newer sign-in or destruction then ends it.
 * Whoever removes the session from the map under the lock completes it, so it completes once.
 * Completions run after the lock is released, so they may call the broker again.
 */
#include "web_auth_broker.h"

#include <cctype>

namespace vellari::host {

namespace {

// A letter must come first, then letters, digits, "+", "-" or "."; "my_app" and "1app" are
// refused.
bool isSchemeText(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

WebAuthBroker::WebAuthBroker(BrowserOpener openBrowser, Scheduler schedule, std::chrono::seconds timeout)
    : openBrowser_(std::move(openBrowser)), schedule_(std::move(schedule)), timeout_(timeout) {}

WebAuthBroker::~WebAuthBroker() {
  std::map<std::string, Session> left;
  {
    // Clearing the flag makes timer and browser callbacks that arrive later return without
    // touching the broker.
    std::lock_guard lock(mu_);
    *alive_ = false;
    left.swap(sessions_);
  }
  for (auto& [scheme, session] : left) fail(std::move(session), "CANCELED", "The sign-in was closed");
}

std::string WebAuthBroker::schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  return isSchemeText(scheme) ? lower(scheme) : std::string();
}

void WebAuthBroker::start(const std::string& url, const std::string& callbackScheme,
                          platform::Completion<std::string> done) {
  if (!isSchemeText(callbackScheme)) {
    done(std::make_exception_ptr(platform::PlatformError("INVALID_SCHEME", "not a callback scheme: " + callbackScheme)),
         {});
    return;
  }
  const std::string scheme = lower(callbackScheme);
  Session replaced;
  bool hadOld = false;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    // The id tells sessions of one scheme apart: a late timer of session 1 cannot end session 2,
    // which replaced it.
    id = nextId_++;
    if (auto it = sessions_.find(scheme); it != sessions_.end()) {
      replaced = std::move(it->second);
      sessions_.erase(it);
      hadOld = true;
    }
    sessions_[scheme] = Session{id, std::move(done), {}};
  }
  if (hadOld) fail(std::move(replaced), "CANCELED", "A newer sign-in replaced this one");

  std::weak_ptr<bool> alive = alive_;
  auto cancelTimer = schedule_(timeout_, [this, alive, scheme, id] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    Session session;
    if (take(scheme, id, &session)) {
      fail(std::move(session), "TIMEOUT",
           "The sign-in was not completed within " + std::to_string(timeout_.count()) + " seconds");
    }
  });
  bool stillPending = false;
  {
    std::lock_guard lock(mu_);
    // Another thread may have ended or replaced the session while the timer was being set up, so
    // it is looked up again.
    if (auto it = sessions_.find(scheme); it != sessions_.end() && it->second.id == id) {
      it->second.cancelTimer = cancelTimer;
      stillPending = true;
    }
  }
  if (!stillPending) {
    // Whoever removed the session found no cancelTimer in it yet, so the timer is cancelled here
    // and the browser stays closed.
    cancelTimer();
    return;
  }
  openBrowser_(url, [this, alive, scheme, id](bool opened) {
    // Success ends nothing: the session goes on waiting for its callback or the time-out.
    if (opened) return;
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    Session session;
    if (take(scheme, id, &session)) fail(std::move(session), "BROWSER_UNAVAILABLE", "No browser could be opened");
  });
}

bool WebAuthBroker::deliver(const std::string& callbackUrl) {
  const std::string scheme = schemeOf(callbackUrl);
  if (scheme.empty()) return false;
  Session session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(scheme);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Empty when the callback arrives before `start` has stored the timer.
  if (session.cancelTimer) session.cancelTimer();
  session.done(nullptr, callbackUrl);
  return true;
}

std::size_t WebAuthBroker::pending() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool WebAuthBroker::take(const std::string& scheme, std::uint64_t id, Session* out) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(scheme);
  if (it == sessions_.end() || it->second.id != id) return false;
  *out = std::move(it->second);
  sessions_.erase(it);
  return true;
}

void WebAuthBroker::fail(Session session, const char* code, const std::string& message) {
  // Also reached from the timer itself, where cancelling does nothing any more.
  if (session.cancelTimer) session.cancelTimer();
  if (session.done) session.done(std::make_exception_ptr(platform::PlatformError(code, message)), {});
}

}  // namespace vellari::host
