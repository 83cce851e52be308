// The storage servers that tests/peers/peer.sh starts (CTest starts them once
// per run as fixtures of the suites that declare PEERS in tests/CMakeLists.txt).
// A started peer leaves its address and credentials in an env file; these
// helpers read it.
#pragma once

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vellari::test {

// The variables of a running peer ("azurite", "s3", "apache", "rclone"), for
// example VELLARI_AZURITE_ENDPOINT; empty when the peer is not running. The
// env file is looked up in $VELLARI_PEER_DIR, else in <build>/peers.
class PeerEnv {
 public:
  static std::optional<PeerEnv> load(const std::string& peer);
  // The value of a variable; fails the test (and gives "") when it is missing.
  std::string operator[](const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// A bucket or container name no other test process uses on a shared peer:
// lower-case letters, digits and "-".
std::string uniqueBucketName();

}  // namespace vellari::test

// Declares `var` as the PeerEnv of `peer`. A peer that is not running fails
// the test in CI and skips it elsewhere, naming the command that starts it.
#define VELLARI_REQUIRE_PEER(var, peer)                                              \
  auto var##_opt = ::vellari::test::PeerEnv::load(peer);                             \
  if (!var##_opt) {                                                                  \
    if (::vellari::test::inCi()) FAIL() << "peer " << peer << " is not running";     \
    GTEST_SKIP() << "peer " << peer << " is not running (tests/peers/peer.sh start " \
                 << peer << ")";                                                     \
  }                                                                                  \
  const ::vellari::test::PeerEnv& var = *var##_opt
