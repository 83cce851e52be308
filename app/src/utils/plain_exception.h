// A failure without a code, raised where the app reports a plain message to
// the web application.
#pragma once

#include <stdexcept>
#include <string>

namespace vellari {

// Its text form, which the web application receives, is "Exception: "
// followed by the message.
class PlainException : public std::runtime_error {
 public:
  explicit PlainException(const std::string& message) : std::runtime_error("Exception: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace vellari
