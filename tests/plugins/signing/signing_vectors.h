// The signature vectors that scripts/make-signing-vectors.mjs wrote with the
// official signers (tests/plugins/signing/fixtures), read into the types the
// signers take.
#pragma once

#include "net/http_types.h"
#include "plugins/signing/canonical.h"
#include "support/test_env.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vellari::test {

// An unreadable file, a missing "vectors" key and an empty array each throw, so a test that loops
// over the result cannot pass without having compared anything.
inline Json loadSigningVectors(const std::string& file) {
  auto path = sourceDir() / "tests/plugins/signing/fixtures" / file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  auto vectors = Json::parse(in).at("vectors");
  if (vectors.empty()) throw std::runtime_error("no vectors in " + path.string());
  return vectors;
}

// The fixture holds [name, value] arrays, not an object, so a name may occur twice and the order
// is kept.
inline HttpHeaders headersOf(const Json& pairs) {
  HttpHeaders h;
  for (const auto& p : pairs) h.add(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return h;
}

// Order and duplicates stay as in the fixture; sorting is the signer's work.
inline signing::QueryPairs pairsOf(const Json& pairs) {
  signing::QueryPairs out;
  for (const auto& p : pairs) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return out;
}

}  // namespace vellari::test
