// The sign-in sessions of the desktop host. A session opens the
// authorisation address in the user's browser and waits for the first
// address of its callback scheme; the desktop hands such addresses to the
// running instance (the schemes are registered as URL handlers in the
// .desktop file), which passes them to `deliver`. A session that sees no
// callback within its time-out fails.
//
// No GTK here: the browser, the timer and the thread hop are injected, so
// tests drive the time-out with their own clock.
#pragma once

#include "vellari/platform/web_auth.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellari::host {

class WebAuthBroker {
 public:
  // Starts `fn` after `delay`; the returned function cancels it (calling it
  // after `fn` ran does nothing).
  using Scheduler = std::function<std::function<void()>(std::chrono::seconds delay, std::function<void()> fn)>;
  // Opens the address in the browser; false when no browser could be started.
  using BrowserOpener = std::function<void(const std::string& url, std::function<void(bool opened)> done)>;

  static constexpr std::chrono::seconds kDefaultTimeout{300};

  WebAuthBroker(BrowserOpener openBrowser, Scheduler schedule, std::chrono::seconds timeout = kDefaultTimeout);
  ~WebAuthBroker();
  WebAuthBroker(const WebAuthBroker&) = delete;
  WebAuthBroker& operator=(const WebAuthBroker&) = delete;

  // Starts a session. It completes with the callback address, or fails with
  // PlatformError: "CANCELED" when a newer session for the same scheme
  // replaced it or the broker went away, "TIMEOUT" after the time-out,
  // "BROWSER_UNAVAILABLE" when the browser could not be opened,
  // "INVALID_SCHEME" for a scheme that is not one.
  void start(const std::string& url, const std::string& callbackScheme, platform::Completion<std::string> done);
  // Hands a callback address to the session waiting for its scheme (compared
  // ignoring case). True when one took it; an address nobody waits for is
  // dropped.
  bool deliver(const std::string& callbackUrl);
  // Number of sessions waiting.
  std::size_t pending() const;

  // The scheme of an address ("vellari-github" of "vellari-github://x"),
  // lower-cased; empty when it has none.
  static std::string schemeOf(const std::string& url);

 private:
  struct Session {
    std::uint64_t id = 0;
    platform::Completion<std::string> done;
    std::function<void()> cancelTimer;
  };
  // Removes the session if it is still the one with `id`; gives it back.
  bool take(const std::string& scheme, std::uint64_t id, Session* out);
  void fail(Session session, const char* code, const std::string& message);

  BrowserOpener openBrowser_;
  Scheduler schedule_;
  std::chrono::seconds timeout_;
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::string, Session> sessions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vellari::host
