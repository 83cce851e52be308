// The version stamp of the synced data on a storage target: the one plain
// record there, compared by every device before it decides to sync.
#pragma once

#include "utils/exception.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

class SyncManifest {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // `version` below 1 becomes 1.
  SyncManifest(std::int64_t version, std::string updatedAt);

  // Always 1 or more.
  std::int64_t version() const { return version_; }
  // The UTC time text of the run that wrote the manifest, or the empty text
  // when the stored manifest had none.
  const std::string& updatedAt() const { return updatedAt_; }

  // {"version": number, "updatedAt": text}.
  Json toMap() const;
  // The map as compact JSON text.
  std::string toJson() const;

  // Reads a stored map leniently: a version that is not an integer (nor a
  // decimal integer text) reads as 1, a missing updatedAt as the empty text.
  static SyncManifest fromMap(const Json& map);

  // A manifest from whatever a storage channel or the settings store gave:
  // null gives nothing; an object is read with fromMap; a JSON text or its
  // UTF-8 bytes (also as a JSON array of byte values) are decoded first.
  // Malformed UTF-8 raises std::invalid_argument, text that is not JSON the
  // JSON reader's parse error (a number out of range and nesting deeper than
  // the JSON nesting limit included), and any other kind of value (or JSON
  // that is not an object) std::invalid_argument with "unexpected sync
  // manifest type: " and the value's type name.
  static std::optional<SyncManifest> tryParse(const Json& value);
  static std::optional<SyncManifest> tryParse(const std::string& text);
  static std::optional<SyncManifest> tryParse(const char* text) { return tryParse(std::string(text)); }
  static std::optional<SyncManifest> tryParse(const Bytes& bytes);
  static std::optional<SyncManifest> tryParse(const SyncManifest& manifest) { return manifest; }
  static std::optional<SyncManifest> tryParse(std::nullopt_t) { return std::nullopt; }
  template <class T>
  static std::optional<SyncManifest> tryParse(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return tryParse(*value);
  }

  // True when there is no other manifest, when this version is greater, or
  // when the versions are equal and this updatedAt is greater as plain text.
  bool isNewerThan(const std::optional<SyncManifest>& other) const;

  // The version of the next manifest: r + |r - l| + 1 with both raised to at
  // least 1, so always greater than both (pass 1 for a side without one).
  static std::int64_t nextVersion(std::int64_t local, std::int64_t remote);

  bool operator==(const SyncManifest& other) const = default;

 private:
  std::int64_t version_;
  std::string updatedAt_;
};

}  // namespace vellari
