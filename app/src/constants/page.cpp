/*
 * Turns page types into their text names and builds the JSON content of a page with nothing in it.
 */
#include "constants/page.h"

namespace vellari {

std::string twindowTypeName(TWindowType type) {
  switch (type) {
    case TWindowType::docs: return "docs";
    case TWindowType::secdocs: return "secdocs";
  }
  return "docs";
}

std::string toString(TWindowType type) { return "TWindowType." + twindowTypeName(type); }

nlohmann::ordered_json genEmptyPageContent() {
  // ordered_json keeps insertion order, so "titleConfig" is written out before "data".
  nlohmann::ordered_json title = nlohmann::ordered_json::object();
  title["title"] = "";
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  content["titleConfig"] = std::move(title);
  content["data"] = nlohmann::ordered_json::array();
  return content;
}

}  // namespace vellari
