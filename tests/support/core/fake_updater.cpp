/*
 * Writes each updater call as one line of text into a shared list, under a mutex, then completes
 * it on the caller's thread; only the update check can be made to fail.
 */
#include "support/core/fake_updater.h"

namespace vellari::test {

void FakeUpdater::setFeedUrl(const std::string& url, platform::VoidCompletion done) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("feed " + url);
  }
  done(nullptr);
}

void FakeUpdater::setScheduledCheckInterval(int seconds, platform::VoidCompletion done) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("interval " + std::to_string(seconds));
  }
  done(nullptr);
}

// The call is recorded even when it fails. done runs after the lock is released, so it may call
// the updater again.
void FakeUpdater::checkForUpdates(bool inBackground, platform::VoidCompletion done) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string("check ") + (inBackground ? "background" : "foreground"));
  }
  if (checkFailure) {
    done(std::make_exception_ptr(platform::PlatformError("update_check_failed", *checkFailure)));
    return;
  }
  done(nullptr);
}

std::vector<std::string> FakeUpdater::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vellari::test
