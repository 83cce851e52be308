// The JSON value and byte buffer types shared by the whole app.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace vellari {

// A JSON value whose objects keep their members in insertion order.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

}  // namespace vellari
