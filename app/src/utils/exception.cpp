/*
 * Builds the error's texts and its JSON form, and renders JSON values as readable text. The
 * constructor stores its arguments and renders the full text once, so what() only hands out a
 * stored string. toString() and toJson() both take the message from errorMessage(), which falls
 * back to a text made from the code.
 */
#include "utils/exception.h"

#include "utils/json_text.h"

namespace vellari {

namespace {
// Error texts describe values that may come from outside; below the nesting
// limit a deeper value is shown as "..." rather than walked.
void writeDisplay(const Json& v, std::string& out, int depth) {
  // Only objects and arrays are cut off, which bounds the recursion; a plain value at the limit is
  // still written.
  if (v.is_structured() && depth >= kJsonNestingLimit) {
    out += "...";
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += it.key();
      out += ": ";
      writeDisplay(it.value(), out, depth + 1);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      writeDisplay(e, out, depth + 1);
    }
    out += ']';
  } else if (v.is_string()) {
    // Written raw, since dump() would add quotes and escapes.
    out += v.get<std::string>();
  } else {
    out += v.dump();
  }
}
}  // namespace

std::string mapToDisplayString(const Json& value) {
  std::string out;
  writeDisplay(value, out, 0);
  return out;
}

AppException::AppException(std::string code, std::optional<std::string> message,
                           std::optional<Json> data)
    : code_(std::move(code)), message_(std::move(message)), data_(std::move(data)) {
  // Must come last: toString() reads the three members set above.
  what_ = toString();
}

std::string AppException::errorMessage() const {
  // An empty message counts as missing: code "system" with "" gives "error_app_system".
  if (message_ && !message_->empty()) return *message_;
  return "error_app_" + code_;
}

bool AppException::shouldReportToSentry() const {
  return code_ != "sync_channel_notConfigured" && code_ != "1003";
}

Json AppException::toJson() const {
  Json j = Json::object();
  j["message"] = errorMessage();
  j["code"] = code_;
  // The key is present even without data, with null as its value.
  j["data"] = data_ ? *data_ : Json(nullptr);
  return j;
}

std::string AppException::toString() const {
  std::string s = "AppException: [" + code_ + "] " + errorMessage();
  if (data_) s += "\nData: " + mapToDisplayString(*data_);
  return s;
}

}  // namespace vellari
