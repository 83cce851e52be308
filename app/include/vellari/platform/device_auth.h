// Device-owner authentication (the user proves to be the machine's owner).
#pragma once

#include "vellari/platform/completion.h"

#include <string>

namespace vellari::platform {

// Implemented by the host. `authenticate` completes with true when the owner
// authenticated, false when the attempt failed; a cancelled prompt completes
// with PlatformError("CANCELED", "User canceled authentication"). When no
// authentication service answers it fails with a PlatformError of its own,
// never with true.
class DeviceAuthenticator {
 public:
  virtual ~DeviceAuthenticator() = default;
  DeviceAuthenticator() = default;
  DeviceAuthenticator(const DeviceAuthenticator&) = delete;
  DeviceAuthenticator& operator=(const DeviceAuthenticator&) = delete;

  virtual bool isAvailable() = 0;
  virtual void authenticate(const std::string& reason, Completion<bool> done) = 0;
};

}  // namespace vellari::platform
