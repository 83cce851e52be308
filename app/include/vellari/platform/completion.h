// Completion callbacks of the platform interfaces. The host may call them on
// any thread, exactly once; the library moves the result back to its loop.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace vellari::platform {

// A failure reported by the platform side, with a code of its own (for
// example "CANCELED" with the message "User canceled authentication").
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string code, std::string message)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// The result of an operation: either an error, or a value.
template <class T>
using Completion = std::function<void(std::exception_ptr error, T value)>;
using VoidCompletion = std::function<void(std::exception_ptr error)>;

}  // namespace vellari::platform
