// The system web-authentication sheet: opens a sign-in address and completes
// with the callback address of a custom scheme.
#pragma once

#include "vellari/platform/completion.h"

#include <string>

namespace vellari::platform {

// Implemented by the host. A sheet closed by the user fails with
// PlatformError("CANCELED", ...).
class WebAuthSheet {
 public:
  virtual ~WebAuthSheet() = default;
  WebAuthSheet() = default;
  WebAuthSheet(const WebAuthSheet&) = delete;
  WebAuthSheet& operator=(const WebAuthSheet&) = delete;

  virtual void authenticate(const std::string& url, const std::string& callbackScheme,
                            Completion<std::string> done) = 0;
};

}  // namespace vellari::platform
