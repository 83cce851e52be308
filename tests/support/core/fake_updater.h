// An updater that records what it is told, in order, and answers at once
// (or with a scripted failure of its check).
#pragma once

#include "vellari/platform/updater.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeUpdater : public platform::Updater {
 public:
  void setFeedUrl(const std::string& url, platform::VoidCompletion done) override;
  void setScheduledCheckInterval(int seconds, platform::VoidCompletion done) override;
  void checkForUpdates(bool inBackground, platform::VoidCompletion done) override;

  // "feed <url>", "interval <seconds>", "check foreground|background".
  std::vector<std::string> calls();
  // When set, checks fail with PlatformError("update_check_failed", this).
  std::optional<std::string> checkFailure;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vellari::test
