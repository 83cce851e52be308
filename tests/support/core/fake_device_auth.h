// A device-owner authenticator that answers after a short delay on the app
// loop (as the host's prompt would) and counts its prompts.
#pragma once

#include "vellari/platform/device_auth.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vellari::test {

class FakeDeviceAuthenticator : public platform::DeviceAuthenticator {
 public:
  bool isAvailable() override { return available; }
  void authenticate(const std::string& reason, platform::Completion<bool> done) override;

  int prompts() const { return prompts_.load(); }
  std::string lastReason() const;

  // What the next prompts answer: `result`, or `error` when set (for
  // example PlatformError("CANCELED", ...)).
  bool available = true;
  bool result = true;
  std::optional<std::string> errorCode;
  std::chrono::milliseconds delay{20};

 private:
  std::atomic<int> prompts_{0};
  std::string lastReason_;
};

// Installs a fresh fake as the platform's device authenticator.
std::shared_ptr<FakeDeviceAuthenticator> installFakeDeviceAuth();

}  // namespace vellari::test
