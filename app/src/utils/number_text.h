// Reading whole numbers from texts that people and services write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellari {

// The decimal integer that `text` holds, white space around it and a leading
// "+" allowed; nullopt for anything else (an empty text, "1.5", "12abc", a
// value outside the 64-bit range).
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace vellari
