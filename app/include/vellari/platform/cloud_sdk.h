// The cloud-services SDK, which the app only initialises at start.
#pragma once

#include "vellari/platform/completion.h"

#include <string>

namespace vellari::platform {

struct CloudSdkOptions {
  std::string apiKey;
  std::string appId;
  std::string messagingSenderId;
  std::string projectId;
  std::string storageBucket;
  std::string bundleId;
};

class CloudSdk {
 public:
  virtual ~CloudSdk() = default;
  CloudSdk() = default;
  CloudSdk(const CloudSdk&) = delete;
  CloudSdk& operator=(const CloudSdk&) = delete;

  virtual void initializeApp(const CloudSdkOptions& options, VoidCompletion done) = 0;
};

}  // namespace vellari::platform
