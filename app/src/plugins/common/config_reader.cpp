/*
 * Looks configuration values up under alias keys and turns them into trimmed text or switches. The
 * string readers and readBool share readOptionalString, while readFlag walks the keys itself under
 * stricter rules. Errors are built in missing, which fills the aliases into the message.
 */
#include "plugins/common/config_reader.h"

#include "i18n/strings.h"
#include "utils/exception.h"
#include "utils/text.h"

namespace vellari {

namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

// Returns a pointer into `config`, not a copy. A null value counts as absent, and a config that is
// not an object has no keys at all.
const Json* lookup(const Json& config, const std::string& key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string configValueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean() || value.is_number()) return value.dump();
  return mapToDisplayString(value);
}

ConfigReader::ConfigReader(const Json& config, std::string missingKeysMessage)
    : ConfigReader(config, std::move(missingKeysMessage), false) {}

ConfigReader::ConfigReader(const Json& config, std::string message, bool translate)
    : config_(&config), message_(std::move(message)), translate_(translate) {}

ConfigReader ConfigReader::translated(const Json& config, std::string translationKey) {
  return ConfigReader(config, std::move(translationKey), true);
}

std::optional<std::string> ConfigReader::readOptionalString(const std::vector<std::string>& keys) const {
  for (const auto& key : keys) {
    const Json* value = lookup(*config_, key);
    if (!value) continue;
    // Text of spaces only becomes empty here, so the next alias gets its turn.
    std::string text = trimText(configValueText(*value));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::string ConfigReader::readRequiredString(const std::vector<std::string>& keys) const {
  if (auto value = readOptionalString(keys)) return *value;
  throw missing(keys);
}

bool ConfigReader::readBool(const std::vector<std::string>& keys, bool fallback) const {
  auto value = readOptionalString(keys);
  // The fallback applies only when no alias has text; a value such as "yes" or "1" gives false
  // even with a fallback of true.
  return value ? toLowerAscii(*value) == "true" : fallback;
}

bool ConfigReader::readFlag(const std::vector<std::string>& keys, bool fallback) const {
  for (const auto& key : keys) {
    const Json* value = lookup(*config_, key);
    if (!value) continue;
    if (value->is_boolean()) return value->get<bool>();
    // The first key present settles it, unlike in readBool: an empty text gives false without
    // trying later aliases, and " true " is false because nothing is trimmed.
    return toLowerAscii(configValueText(*value)) == "true";
  }
  return fallback;
}

ConfigStateError ConfigReader::missing(const std::vector<std::string>& keys) const {
  std::string text = message_;
  // Looked up when the error is built, so it follows the locale of that moment; without a
  // translation, the key itself becomes the message.
  if (translate_) text = t()[message_].value_or(message_);
  const std::string placeholder = "{keys}";
  // Only the first placeholder is replaced; aliases "bucket" and "name" appear as "bucket/name".
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), joined(keys));
  return ConfigStateError(text);
}

}  // namespace vellari
