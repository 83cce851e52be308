#include "models/sync_manifest.h"

#include "models/snapshot_model.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace vellari {

namespace {

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string textForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return mapToDisplayString(value);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
void requireUtf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      throw std::invalid_argument("Unexpected byte in UTF-8 sync manifest at offset " + std::to_string(i));
    }
    if (i + len > n) throw std::invalid_argument("Unfinished UTF-8 sequence in sync manifest at offset " + std::to_string(i));
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80)
        throw std::invalid_argument("Missing UTF-8 continuation byte in sync manifest at offset " + std::to_string(i + k));
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::invalid_argument("Invalid UTF-8 sequence in sync manifest at offset " + std::to_string(i));
    i += len;
  }
}

std::string typeName(const Json& value) {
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
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        version = v->get<std::int64_t>();
      } else if (v->is_number_unsigned() &&
                 v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        version = static_cast<std::int64_t>(v->get<std::uint64_t>());
      } else {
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
  Json decoded = Json::parse(text);
  if (!decoded.is_object()) unexpectedType("String");
  return fromMap(decoded);
}

std::optional<SyncManifest> SyncManifest::tryParse(const Bytes& bytes) {
  requireUtf8(bytes);
  return tryParse(std::string(bytes.begin(), bytes.end()));
}

bool SyncManifest::isNewerThan(const std::optional<SyncManifest>& other) const {
  if (!other) return true;
  if (version_ == other->version_) return updatedAt_ > other->updatedAt_;
  return version_ > other->version_;
}

std::int64_t SyncManifest::nextVersion(std::int64_t local, std::int64_t remote) {
  std::int64_t l = local < 1 ? 1 : local;
  std::int64_t r = remote < 1 ? 1 : remote;
  std::int64_t gap = r > l ? r - l : l - r;
  // Versions never come near the limit in use; saturate rather than wrap.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (r > kMax - gap - 1) return kMax;
  return r + gap + 1;
}

}  // namespace vellari
