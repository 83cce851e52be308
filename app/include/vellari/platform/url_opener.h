// Opening an address with the system's default handler for its scheme.
#pragma once

#include "vellari/platform/completion.h"

#include <string>

namespace vellari::platform {

// Implemented by the host. Completes with false when the system could not open it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  UrlOpener() = default;
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;

  virtual void open(const std::string& url, Completion<bool> done) = 0;
};

}  // namespace vellari::platform
