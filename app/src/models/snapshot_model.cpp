/*
 * Converts lists of id and update-time pairs to JSON, log text and hashes, and reads them back
 * strictly. Decoding goes from text through objectFromJson to a fromMap, which takes its fields
 * through the checked readers in `mapping`, so the first bad field ends the whole read with an
 * exception. A state is encoded along two paths, a JSON tree in toMap and a direct writer in
 * toJson, and a change to one must be made in the other.
 */
#include "models/snapshot_model.h"

#include "utils/json_text.h"

#include <algorithm>

namespace vellari {

namespace mapping {

// The shifted seed makes the order of mixing count, so a swapped id and utime normally hash
// differently. Unsigned arithmetic wraps, which is harmless here. Seed 0 with value 0 gives the
// constant itself, so even a zero hash changes the seed.
std::size_t hashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::string kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "double";
    case Json::value_t::string:
      return "String";
    case Json::value_t::array:
      return "List<dynamic>";
    case Json::value_t::object:
      return "Map<String, dynamic>";
    // Binary values end up here; a caller that wants a better name for them has to test before
    // calling.
    default:
      return "dynamic";
  }
}

Json objectFromJson(const std::string& text, const char* type) {
  Json decoded = parseJsonText(text);
  // Only well-formed JSON of another kind fails here: `[1]` is reported as List<dynamic>.
  if (!decoded.is_object())
    throw MapperException(std::string("Failed to decode (") + type + "): Expected a value of type Map<String, dynamic>, but got type " +
                          kindName(decoded) + ".");
  return decoded;
}

namespace {
// The result refers into `map`, so it is valid only as long as the caller's map lives unchanged.
const Json& required(const Json& map, const char* type, const char* field) {
  // Without this test find() would give end() for a non-object, and the error would wrongly speak
  // of a missing field.
  if (!map.is_object()) throw MapperException::wrongType(type, field, "Map<String, dynamic>", kindName(map));
  auto it = map.find(field);
  if (it == map.end() || it->is_null()) throw MapperException::missing(type, field);
  return *it;
}
}  // namespace

std::string requiredText(const Json& map, const char* type, const char* field) {
  const Json& v = required(map, type, field);
  if (!v.is_string()) throw MapperException::wrongType(type, field, "String", kindName(v));
  return v.get<std::string>();
}

std::vector<SnapshotModel> snapshotList(const Json& map, const char* type, const char* field) {
  const Json& v = required(map, type, field);
  if (!v.is_array()) throw MapperException::wrongType(type, field, "List<SnapshotModel>", kindName(v));
  std::vector<SnapshotModel> out;
  out.reserve(v.size());
  // One bad element fails the whole list. The error then names SnapshotModel and its field, not
  // the list or the element's position.
  for (const auto& e : v) out.push_back(SnapshotModel::fromMap(e));
  return out;
}

Json snapshotListToJson(const std::vector<SnapshotModel>& list) {
  // Starts as an array, not a default (null) value, so an empty list is written as [] and
  // snapshotList can read it back.
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.toMap());
  return out;
}

std::string snapshotListToString(const std::vector<SnapshotModel>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].toString();
  }
  return out + "]";
}

std::size_t snapshotListHash(const std::vector<SnapshotModel>& list, std::size_t seed) {
  // The length goes in before the items, so lists hashed one after another through the same seed
  // keep their boundaries.
  seed = hashCombine(seed, list.size());
  for (const auto& s : list) seed = hashCombine(seed, s.hashCode());
  return seed;
}

}  // namespace mapping

Json SnapshotModel::toMap() const {
  Json j = Json::object();
  j["id"] = id;
  j["utime"] = utime;
  return j;
}

std::string SnapshotModel::toJson() const { return toMap().dump(); }

SnapshotModel SnapshotModel::fromMap(const Json& map) {
  SnapshotModel s;
  s.id = mapping::requiredText(map, "SnapshotModel", "id");
  s.utime = mapping::requiredText(map, "SnapshotModel", "utime");
  return s;
}

SnapshotModel SnapshotModel::fromJson(const std::string& text) {
  return fromMap(mapping::objectFromJson(text, "SnapshotModel"));
}

std::string SnapshotModel::toString() const { return "SnapshotModel(id: " + id + ", utime: " + utime + ")"; }

std::size_t SnapshotModel::hashCode() const {
  std::hash<std::string> h;
  return mapping::hashCombine(h(id), h(utime));
}

Json SnapshotStateModel::toMap() const {
  Json j = Json::object();
  j["snapshots"] = mapping::snapshotListToJson(snapshots);
  j["version"] = version;
  return j;
}

namespace {

// `text` as a JSON string, as the JSON writer writes it: printable ASCII
// other than the quote and the backslash stands as it is, anything else
// goes through the writer.
void appendJsonString(std::string& out, const std::string& text) {
  // Bytes of 0x80 and above fail this test whether char is signed (negative) or unsigned (above
  // 0x7e), so text outside ASCII takes the slower path.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (!plain) {
    // dump() adds the quotes itself: a"b comes out as "a\"b".
    out += Json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

// toMap().dump(), written straight: a large snapshot is not built as a JSON
// tree first.
std::string SnapshotStateModel::toJson() const {
  // Keys go out as snapshots before version and id before utime, which is both the insertion order
  // of toMap and alphabetical order.
  std::string out = "{\"snapshots\":[";
  // An estimate that saves regrowing, not a limit. An item needs up to 21 characters of
  // punctuation and keys, so 64 leaves 43 for its id and utime; the closing part around the
  // version takes 15 of the 16.
  out.reserve(out.size() + snapshots.size() * 64 + version.size() + 16);
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    out += i ? ",{\"id\":" : "{\"id\":";
    appendJsonString(out, snapshots[i].id);
    out += ",\"utime\":";
    appendJsonString(out, snapshots[i].utime);
    out += '}';
  }
  out += "],\"version\":";
  appendJsonString(out, version);
  out += '}';
  return out;
}

SnapshotStateModel SnapshotStateModel::fromMap(const Json& map) {
  SnapshotStateModel s;
  s.snapshots = mapping::snapshotList(map, "SnapshotStateModel", "snapshots");
  // snapshotList has already thrown for a map that is not an object. An absent or null version
  // leaves the member's default in place, while a number is refused, not converted.
  auto v = map.find("version");
  if (v != map.end() && !v->is_null()) {
    if (!v->is_string()) throw MapperException::wrongType("SnapshotStateModel", "version", "String", mapping::kindName(*v));
    s.version = v->get<std::string>();
  }
  return s;
}

SnapshotStateModel SnapshotStateModel::fromJson(const std::string& text) {
  return fromMap(mapping::objectFromJson(text, "SnapshotStateModel"));
}

std::string SnapshotStateModel::toString() const {
  return "SnapshotStateModel(snapshots: " + mapping::snapshotListToString(snapshots) + ", version: " + version + ")";
}

std::size_t SnapshotStateModel::hashCode() const {
  // Covers both fields that operator== compares, as equal states must have equal hashes.
  return mapping::hashCombine(mapping::snapshotListHash(snapshots, 0), std::hash<std::string>()(version));
}

}  // namespace vellari
