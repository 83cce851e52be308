/*
 * Drives the sign-in broker with a fake browser and a clock moved by hand, so no test waits or
 * opens anything. Starting a session opens its address and arms a timer; the session then ends by
 * a callback address of its scheme, a timeout, a newer session of that scheme, a failed start or
 * the broker's destruction. The tests count completions, because whichever way a session ends, its
 * caller must hear of it exactly once.
 */
#include "web_auth_broker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace vellari::host {
namespace {

// A clock the test moves by hand: timers fire when it passes their time.
class ManualTimers {
 public:
  // Arming stores the function under a fresh id with its due time and returns the function that
  // cancels it. Ids are not reused, so cancelling after the timer has fired erases nothing.
  WebAuthBroker::Scheduler scheduler() {
    return [this](std::chrono::seconds delay, std::function<void()> fn) {
      int id = next_++;
      timers_[id] = {now_ + delay, std::move(fn)};
      return std::function<void()>([this, id] { timers_.erase(id); });
    };
  }
  void advance(std::chrono::seconds by) {
    now_ += by;
    for (auto it = timers_.begin(); it != timers_.end();) {
      // A timer due exactly now fires too: armed at 0 for 300 seconds, it stays quiet at 299 and
      // runs at 300.
      if (it->second.first <= now_) {
        // The function is moved out and its entry erased before the call, so the callback may
        // cancel its own timer without touching the entry in use.
        auto fn = std::move(it->second.second);
        it = timers_.erase(it);
        fn();
      } else {
        ++it;
      }
    }
  }
  std::size_t armed() const { return timers_.size(); }

 private:
  std::chrono::seconds now_{0};
  int next_ = 1;
  std::map<int, std::pair<std::chrono::seconds, std::function<void()>>> timers_;
};

struct Outcome {
  std::optional<std::string> url;
  std::optional<std::string> errorCode;
  // Counted apart from the results, since a second completion could store the same value and go
  // unnoticed.
  int calls = 0;
};

// The returned function refers to the outcome, which must outlive every call of it. An exception
// other than PlatformError is not caught here and fails the test.
platform::Completion<std::string> into(Outcome& out) {
  return [&out](std::exception_ptr e, std::string url) {
    ++out.calls;
    if (!e) {
      out.url = url;
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const platform::PlatformError& p) {
      out.errorCode = p.code();
    }
  };
}

class WebAuthBrokerTest : public ::testing::Test {
 protected:
  // The broker keeps functions that refer to the fixture's members. Tests hold it in a local
  // variable, so it is gone before they are.
  std::unique_ptr<WebAuthBroker> make(bool browserOpens = true) {
    return std::make_unique<WebAuthBroker>(
        [this, browserOpens](const std::string& url, std::function<void(bool)> done) {
          opened.push_back(url);
          // Answers within the call to start, so a failed launch has completed the session by the
          // time start returns.
          done(browserOpens);
        },
        timers.scheduler());
  }
  ManualTimers timers;
  std::vector<std::string> opened;
};

TEST_F(WebAuthBrokerTest, OpensTheBrowserAndCompletesWithTheFirstCallbackOfItsScheme) {
  // Before the broker: its destructor still completes the sessions it holds.
  Outcome github, dropbox;
  auto broker = make();
  broker->start("https://github.example/authorize?state=s", "vellari-github", into(github));
  broker->start("https://dropbox.example/authorize", "vellari-dropbox", into(dropbox));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://github.example/authorize?state=s",
                                              "https://dropbox.example/authorize"}));
  // No session waits for this scheme, so the address is refused and both sessions stay open.
  EXPECT_FALSE(broker->deliver("vellari-onedrive://oauth2redirect?code=x"));
  EXPECT_FALSE(broker->deliver("not an address"));
  // The scheme matches whatever its case, but the caller receives the address exactly as
  // delivered.
  EXPECT_TRUE(broker->deliver("VELLARI-GITHUB://oauth2redirect?code=c&state=s"));
  EXPECT_EQ(github.url, "VELLARI-GITHUB://oauth2redirect?code=c&state=s");
  // The first callback ended the session, so a repeat finds nothing to complete.
  EXPECT_FALSE(broker->deliver("vellari-github://oauth2redirect?code=second"));
  EXPECT_EQ(github.calls, 1);
  EXPECT_EQ(dropbox.calls, 0);
  EXPECT_EQ(broker->pending(), 1u);
  EXPECT_EQ(timers.armed(), 1u) << "the completed session's timer is cancelled";
}

TEST_F(WebAuthBrokerTest, TimesOutAfterThreeHundredSeconds) {
  // Before the broker: its destructor still completes the sessions it holds.
  Outcome out;
  auto broker = make();
  broker->start("https://x.example/a", "vellari-apple", into(out));
  timers.advance(std::chrono::seconds(299));
  EXPECT_EQ(out.calls, 0);
  timers.advance(std::chrono::seconds(1));
  EXPECT_EQ(out.errorCode, "TIMEOUT");
  EXPECT_FALSE(broker->deliver("vellari-apple://cb?code=late"));
  EXPECT_EQ(out.calls, 1);
}

TEST_F(WebAuthBrokerTest, ANewerSessionReplacesTheOlderOneOfTheSameScheme) {
  // Before the broker: its destructor still completes the sessions it holds.
  Outcome first, second;
  auto broker = make();
  broker->start("https://x.example/1", "vellari-github", into(first));
  broker->start("https://x.example/2", "vellari-github", into(second));
  EXPECT_EQ(first.errorCode, "CANCELED");
  EXPECT_TRUE(broker->deliver("vellari-github://cb?code=c"));
  EXPECT_EQ(second.url, "vellari-github://cb?code=c");
  // Goes past both time limits: neither the replaced session nor the completed one may be reported
  // again.
  timers.advance(std::chrono::seconds(600));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(WebAuthBrokerTest, FailsWithoutBrowserOrSchemeAndWhenClosed) {
  Outcome noBrowser, badScheme, closed;
  {
    auto broker = make(false);
    broker->start("https://x.example/1", "vellari-github", into(noBrowser));
    broker->start("https://x.example/2", "not a scheme", into(badScheme));
  }
  EXPECT_EQ(noBrowser.errorCode, "BROWSER_UNAVAILABLE");
  EXPECT_EQ(badScheme.errorCode, "INVALID_SCHEME");
  {
    auto broker = make();
    // The session is still open when the scope ends, so it is the broker's destructor that reports
    // CANCELED.
    broker->start("https://x.example/3", "vellari-onedrive", into(closed));
  }
  EXPECT_EQ(closed.errorCode, "CANCELED");
  // A timer left armed would now call into a destroyed broker.
  timers.advance(std::chrono::seconds(600));
  EXPECT_EQ(closed.calls, 1);
}

TEST(WebAuthBrokerScheme, SchemeOfAnAddress) {
  // The scheme comes back in lower case and needs only the colon, not "//". Without a scheme, or
  // with one that starts with a digit, the result is empty.
  EXPECT_EQ(WebAuthBroker::schemeOf("Vellari-Dropbox:/oauth2redirect?code=1"), "vellari-dropbox");
  EXPECT_EQ(WebAuthBroker::schemeOf("com.googleusercontent.apps.1-a:/oauth2redirect"), "com.googleusercontent.apps.1-a");
  EXPECT_EQ(WebAuthBroker::schemeOf("/relative?x=1"), "");
  EXPECT_EQ(WebAuthBroker::schemeOf("1abc://x"), "");
}

}  // namespace
}  // namespace vellari::host
