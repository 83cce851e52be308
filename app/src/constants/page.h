// Page types and the content of a new page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vellari {

// The page types the app itself tells apart; the web application may store
// others. `secdocs` pages keep their attached files encrypted.
enum class TWindowType { docs, secdocs };

// The member's name as compared with PageModel::type ("secdocs").
std::string twindowTypeName(TWindowType type);
// "TWindowType." followed by the member's name.
std::string toString(TWindowType type);

// {"titleConfig": {"title": ""}, "data": []}, new on every call.
nlohmann::ordered_json genEmptyPageContent();

}  // namespace vellari
