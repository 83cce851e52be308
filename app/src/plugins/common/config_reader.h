// Reading a storage target's configuration under alias keys.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari {

using Json = nlohmann::ordered_json;

// A required configuration key is missing: the text form is
// "Bad state: " followed by the message.
class ConfigStateError : public std::runtime_error {
 public:
  explicit ConfigStateError(const std::string& message)
      : std::runtime_error("Bad state: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Reads a configuration map that the reader does not own (it must outlive
// the reader). Under a list of alias keys the first alias whose value, as
// trimmed text, is non-empty wins; a missing key or a null value is
// skipped; other values count by their text form (true gives "true", 30
// gives "30").
class ConfigReader {
 public:
  // `missingKeysMessage` is the message of a missing required key, in which
  // "{keys}" becomes the aliases joined by "/" (the drives use "Missing
  // config: {keys}").
  ConfigReader(const Json& config, std::string missingKeysMessage);
  // The same with the message taken from the current locale's translation
  // `translationKey` when the error is raised (error_s3_config_keys, ...).
  static ConfigReader translated(const Json& config, std::string translationKey);

  const Json& config() const { return *config_; }

  std::optional<std::string> readOptionalString(const std::vector<std::string>& keys) const;
  // As readOptionalString; raises ConfigStateError naming the aliases when
  // none gives a value.
  std::string readRequiredString(const std::vector<std::string>& keys) const;
  // readOptionalString lower-cased equals "true"; `fallback` when absent.
  bool readBool(const std::vector<std::string>& keys, bool fallback) const;
  // A switch read directly, untrimmed: the first key that is present and not
  // null decides; a boolean is taken as it is, any other value is true when
  // its text form, lower-cased, is "true". `fallback` when no key is present.
  bool readFlag(const std::vector<std::string>& keys, bool fallback) const;
  // The ConfigStateError for `keys`, for checks of the caller's own.
  ConfigStateError missing(const std::vector<std::string>& keys) const;

 private:
  ConfigReader(const Json& config, std::string message, bool translate);
  const Json* config_;
  std::string message_;
  bool translate_ = false;
};

// A configuration value's text form: a text as it is, true/false, numbers
// as written ("30", "1.5"), other values as the app's display form.
std::string configValueText(const Json& value);

}  // namespace vellari
