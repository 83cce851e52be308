// A failure without a code, raised where the app reports a plain message to
// the web application.
#pragma once

#include <stdexcept>
#include <string>

namespace vellari {

// A plain failure of the app (not an AppException), for messages the web
// application shows as they are: its text is "Exception: " + message.
class PlainException : public std::runtime_error {
 public:
  explicit PlainException(const std::string& message)
      : std::runtime_error("Exception: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace vellari
