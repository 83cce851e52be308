// The database's fast JSON reader against the library's own reader: for
// every text the same value, kind for kind (1, 1u and 1.0 are told apart), or
// the same error; and the member read out of an object without building the
// rest, as the whole reading has it.
#include "fuzz_support.h"
#include "utils/json_runs.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

namespace {

using vellari::Json;

// Compares without recursion: the library reads any depth.
bool identical(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto ix = x->begin(), iy = y->begin(); ix != x->end(); ++ix, ++iy) {
        if (ix.key() != iy.key()) return false;
        todo.emplace_back(&ix.value(), &iy.value());
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->dump() != y->dump()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json ours, library;
  std::string oursError = "none", libraryError = "none";
  try {
    ours = vellari::parseJson(text);
  } catch (const Json::exception& e) {
    oursError = e.what();
  }
  try {
    library = Json::parse(text);
  } catch (const Json::exception& e) {
    libraryError = e.what();
  }
  if (oursError != libraryError) std::abort();
  if (oursError == "none" && !identical(ours, library)) std::abort();
  // The member that the page list reads out of a content, checked against
  // the whole reading: present exactly when the text is an object.
  for (const char* key : {"titleConfig", "a"}) {
    auto member = vellari::jsonObjectMemberText(text, key);
    bool object = libraryError == "none" && library.is_object();
    if (member.has_value() != object) std::abort();
    if (!object) continue;
    Json expected = Json::object();
    if (auto m = library.find(key); m != library.end()) expected[key] = *m;
    if (!identical(Json::parse(*member), expected)) std::abort();
  }
  return 0;
}
