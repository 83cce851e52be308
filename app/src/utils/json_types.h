// The JSON value and byte buffer types shared by the whole app.
#pragma once

#include "utils/bytes.h"

#include <nlohmann/json.hpp>

namespace vellari {

// A JSON value whose objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace vellari
