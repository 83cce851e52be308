/*
 * Turns a trimmed text into a signed decimal integer, refusing it when any character is left over.
 */
#include "utils/number_text.h"

#include "utils/text.h"

#include <charconv>

namespace vellari {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimWhiteSpace(text);
  // from_chars takes a minus sign but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vellari
