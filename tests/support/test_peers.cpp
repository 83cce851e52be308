/*
 * Reads the env file of a started storage server into name and value pairs, and makes bucket names
 * for use on it.
 */
#include "support/test_peers.h"

#include <atomic>
#include <cstdlib>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace vellari::test {

namespace {

std::filesystem::path peerDir() {
  if (const char* dir = std::getenv("VELLARI_PEER_DIR"); dir && *dir) return dir;
  return std::filesystem::path(VELLARI_TEST_BINARY_DIR) / "peers";
}

}  // namespace

std::optional<PeerEnv> PeerEnv::load(const std::string& peer) {
  std::ifstream in(peerDir() / (peer + ".env"));
  if (!in) return std::nullopt;
  PeerEnv env;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // The first "=" splits the line, so a value may contain more of them.
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    env.values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (env.values_.empty()) return std::nullopt;
  return env;
}

std::string PeerEnv::operator[](const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    ADD_FAILURE() << "the peer's env file has no " << name;
    return {};
  }
  return it->second;
}

std::string uniqueBucketName() {
  static std::atomic<int> next{1};
  // The process id separates concurrent test processes; the counter separates calls within one.
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace vellari::test
