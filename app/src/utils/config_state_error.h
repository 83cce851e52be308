// The failure of a configuration that lacks a key its client needs.
#pragma once

#include <stdexcept>
#include <string>

namespace vellari {

// A required configuration key is missing: the text form is
// "Bad state: " followed by the message. A storage client raises it when it
// is built (its keys are read then), so the channel operation that builds
// the client fails with it.
class ConfigStateError : public std::runtime_error {
 public:
  explicit ConfigStateError(const std::string& message)
      : std::runtime_error("Bad state: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace vellari
