// Bytes a client hands out, as the text a test compares them with.
#pragma once

#include "utils/bytes.h"

#include <optional>
#include <string>

namespace vellari::test {

inline std::optional<std::string> textOf(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return textOfBytes(*bytes);
}

}  // namespace vellari::test
