/*
 * Reads, writes and orders the version stamp that decides which side of a sync is newer. The
 * tryParse overloads narrow their input step by step: bytes are checked and become text, text
 * becomes JSON, and an object reaches fromMap and then the constructor, which applies the lower
 * limit. Input of the wrong shape throws, whereas an unusable version inside a proper object falls
 * back to 1.
 */
#include "models/sync_manifest.h"

#include "models/snapshot_model.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace vellari {

namespace {

// from_chars takes a leading minus but no plus, so the plus is removed by hand: "+7" gives 7.
// "+-5" must be refused separately, or it would read as -5.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, which refuses "12a"; a value too large for 64
  // bits comes back as an error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string textForm(const Json& value) {
  // Gives the bare characters, without JSON quotes that parseDecimal could not read.
  if (value.is_string()) return value.get<std::string>();
  return mapToDisplayString(value);
}

// Runs before the JSON reader, so that broken encoding is reported as such, with its byte offset.
void requireUtf8(const std::vector<std::uint8_t>& bytes) {
  using utf8::Fault;
  utf8::Decoded d = utf8::firstFault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string at = std::to_string(d.faultAt);
  switch (d.fault) {
    case Fault::none: return;
    case Fault::badLead: throw std::invalid_argument("Unexpected byte in UTF-8 sync manifest at offset " + at);
    case Fault::truncated: throw std::invalid_argument("Unfinished UTF-8 sequence in sync manifest at offset " + at);
    case Fault::badContinuation:
      throw std::invalid_argument("Missing UTF-8 continuation byte in sync manifest at offset " + at);
    case Fault::badValue: throw std::invalid_argument("Invalid UTF-8 sequence in sync manifest at offset " + at);
  }
}

std::string typeName(const Json& value) {
  // Binary is tested first because kindName would answer only "dynamic".
  return value.is_binary() ? "Uint8List" : mapping::kindName(value);
}

[[noreturn]] void unexpectedType(const std::string& name) {
  throw std::invalid_argument("unexpected sync manifest type: " + name);
}

}  // namespace

SyncManifest::SyncManifest(std::int64_t version, std::string updatedAt)
    : version_(version < 1 ? 1 : version), updatedAt_(std::move(updatedAt)) {}

Json SyncManifest::toMap() const {
  Json j = Json::object();
  j["version"] = version_;
  j["updatedAt"] = updatedAt_;
  return j;
}

std::string SyncManifest::toJson() const { return toMap().dump(); }

SyncManifest SyncManifest::fromMap(const Json& map) {
  std::int64_t version = 1;
  std::string updatedAt;
  if (map.is_object()) {
    auto v = map.find("version");
    if (v != map.end() && !v->is_null()) {
      // is_number_integer is also true for unsigned values, hence the second test. An unsigned
      // value above the signed maximum would turn negative in a cast, so it goes to the text
      // branch instead.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        version = v->get<std::int64_t>();
      } else if (v->is_number_unsigned() &&
                 v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        version = static_cast<std::int64_t>(v->get<std::uint64_t>());
      } else {
        // The text "12" gives 12; "1.5" or "abc" gives 1.
        version = parseDecimal(textForm(*v)).value_or(1);
      }
    }
    auto u = map.find("updatedAt");
    if (u != map.end() && !u->is_null()) updatedAt = textForm(*u);
  }
  return SyncManifest(version, std::move(updatedAt));
}

std::optional<SyncManifest> SyncManifest::tryParse(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return fromMap(value);
  if (value.is_string()) return tryParse(value.get_ref<const std::string&>());
  if (value.is_binary()) return tryParse(Bytes(value.get_binary().begin(), value.get_binary().end()));
  // all_of holds for an empty array, so [] counts as zero bytes and not as an unexpected type.
  // [123,125] is the text {} and gives version 1 with an empty updatedAt.
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_number_integer(); })) {
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& e : value) {
      // A value outside a byte cannot be part of UTF-8 input.
      if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 0xFF : (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 0xFF))
        throw std::invalid_argument("Invalid UTF-8 byte in sync manifest: " + e.dump());
      bytes.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return tryParse(bytes);
  }
  unexpectedType(typeName(value));
}

std::optional<SyncManifest> SyncManifest::tryParse(const std::string& text) {
  Json decoded = parseJsonText(text);
  // The error names the kind of input, not what it decoded to: the text [1] is reported as String.
  // The text null fails here too, unlike a JSON null value.
  if (!decoded.is_object()) unexpectedType("String");
  return fromMap(decoded);
}

std::optional<SyncManifest> SyncManifest::tryParse(const Bytes& bytes) {
  requireUtf8(bytes);
  return tryParse(std::string(bytes.begin(), bytes.end()));
}

bool SyncManifest::isNewerThan(const std::optional<SyncManifest>& other) const {
  if (!other) return true;
  // Strict, so of two equal manifests neither is newer. The text comparison follows time only
  // while both texts share one format.
  if (version_ == other->version_) return updatedAt_ > other->updatedAt_;
  return version_ > other->version_;
}

std::int64_t SyncManifest::nextVersion(std::int64_t local, std::int64_t remote) {
  std::int64_t l = local < 1 ? 1 : local;
  std::int64_t r = remote < 1 ? 1 : remote;
  // Both sides are at least 1 by now, so the difference cannot overflow. Local 3 and remote 5 give
  // 5 + 2 + 1 = 8; local 5 and remote 3 give 3 + 2 + 1 = 6.
  std::int64_t gap = r > l ? r - l : l - r;
  // Versions never come near the limit in use; saturate rather than wrap.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Compares by subtraction because r + gap + 1 could itself overflow; gap is at most kMax - 1, so
  // the right side never drops below 0.
  if (r > kMax - gap - 1) return kMax;
  return r + gap + 1;
}

}  // namespace vellari
