// Deeply nested JSON for the tests of the nesting limits, built without
// recursion so that building it cannot be what fails.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vellari::test {

// `levels` arrays nested in each other around `innermost`.
inline nlohmann::ordered_json deepArray(int levels, nlohmann::ordered_json innermost = nullptr) {
  nlohmann::ordered_json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// `levels` objects nested under `key`, around `innermost`.
inline nlohmann::ordered_json deepObject(int levels, const std::string& key = "a",
                                         nlohmann::ordered_json innermost = 1) {
  nlohmann::ordered_json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer[key] = std::move(value);
    value = std::move(outer);
  }
  return value;
}

// The argument list [map] of a command call. Copying a value nested this deep
// recurses as deep as it nests, so the tests move it everywhere.
inline nlohmann::ordered_json callArgs(nlohmann::ordered_json map) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  args.push_back(std::move(map));
  return args;
}

// The text "[[[...]]]" of `levels` nested arrays.
inline std::string deepArrayText(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace vellari::test
