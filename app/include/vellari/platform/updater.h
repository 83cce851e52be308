// The application updater: reads an appcast feed, compares the newest
// version in it with the running one and tells the user, with its own
// dialogs, where the new version can be downloaded. It never downloads or
// runs anything itself.
#pragma once

#include "vellari/platform/completion.h"

#include <string>

namespace vellari::platform {

// Implemented by the host.
class Updater {
 public:
  virtual ~Updater() = default;
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The feed that later checks read (an http or https address).
  virtual void setFeedUrl(const std::string& url, VoidCompletion done) = 0;
  // Seconds between background checks; 0 turns them off.
  virtual void setScheduledCheckInterval(int seconds, VoidCompletion done) = 0;
  // Checks the feed now. In the foreground the user sees the outcome (a new
  // version with its download address, already up to date, or the failure);
  // in the background only a new version is shown. Completes once the check
  // is done and its outcome was shown; fails when the feed cannot be read.
  virtual void checkForUpdates(bool inBackground, VoidCompletion done) = 0;
};

}  // namespace vellari::platform
