// The rules every storage channel keeps, as one value-parameterised suite.
//
// A channel joins with one harness (how to build it on a working peer and on
// a peer that refuses its password, how to make the peer refuse a request)
// and one line in its test file:
//
//   VELLARI_CHANNEL_CONFORMANCE(WebDav, test::ChannelConformanceParam{
//       "webdav_apache", makeApacheHarness, /*chunkSize=*/33554432, {}, {}, /*peer=*/"apache"});
//
// Knobs: the channel's upload chunk size (files of exactly one chunk and of
// one chunk and a byte are checked), the size of the large file (unset: the
// environment's VELLARI_CONFORMANCE_LARGE_BYTES, else 101 MiB and 3 bytes),
// and the test peer of tests/peers the channel runs against (its harness
// reads the address with PeerEnv::load; the suite's CMake entry names the
// peer in PEERS so that CTest starts it). A suite whose peer is not running
// is skipped, and fails when CI=true.
//
// A target that takes no credentials (the iCloud container) joins with
// VELLARI_CHANNEL_CONFORMANCE_WITHOUT_CREDENTIALS: its harness is never asked
// for a wrong password or a refusal.
#pragma once

#include "services/sync/core/server/channels/base.h"
#include "support/app_error.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vellari::test {

// One channel under test and the peer behind it, made anew for every test.
class ChannelHarness {
 public:
  virtual ~ChannelHarness() = default;
  // A new channel for account "u1" on the working peer (resolution builds a
  // new channel for every operation, so the suite asks for one per step).
  virtual std::shared_ptr<BaseChannel> channel() = 0;
  // A channel on the same peer whose password (key, secret, token) is wrong
  // (only for instances that take credentials).
  virtual std::shared_ptr<BaseChannel> channelWithWrongPassword() = 0;
  // The next request the peer receives, and every repeat of it, is refused
  // with HTTP `status` (for HTTP channels: a fault of the provider HTTP
  // client factory, ProviderHttpFaults::answerStatusEveryTry).
  // Only for instances that take credentials.
  virtual void refuseNext(int status) = 0;
  // Texts that no failure may show: the password, tokens, signatures.
  virtual std::vector<std::string> secrets() const = 0;
};

struct ChannelConformanceParam {
  // The instance's name in test names: letters, digits and "_".
  std::string name;
  // Makes the harness; `scratch` is an empty directory private to the test.
  std::function<std::unique_ptr<ChannelHarness>(const std::filesystem::path& scratch)> makeHarness;
  // The channel's upload chunk size.
  std::size_t chunkSize = 65536;
  // The large file's size; unset: see the head of this file.
  std::optional<std::uint64_t> largeFileBytes;
  // The environment variable with the peer's address; empty for a peer in
  // the test process.
  std::string peerEnv;
  // The server of tests/peers the harness runs against ("s3", "azurite"),
  // whose address the harness reads with PeerEnv; empty for none. A peer
  // that is not running skips the suite, and fails it when CI=true.
  std::string peer;
  // Whether a download whose body broke off is sent again (by the retry
  // helper) and can be: false for a client without the helper, or a peer
  // whose download addresses serve once.
  bool resendsBrokenDownloads = true;
};

class ChannelConformance : public AppTest, public ::testing::WithParamInterface<ChannelConformanceParam> {
 protected:
  void SetUp() override;
  void TearDown() override;

  BaseChannel& channel();
  std::uint64_t largeFileBytes() const;
  // A local file of `size` bytes of a fixed pattern, and that pattern.
  std::filesystem::path patternFile(std::uint64_t size);
  static bool matchesPattern(const Bytes& bytes, std::uint64_t size);
  // Fails the test when a text of the failure shows a secret.
  void expectNoSecrets(const AppException& e) const;

  std::unique_ptr<ChannelHarness> harness;
  std::filesystem::path scratch;

 private:
  std::shared_ptr<BaseChannel> current_;
};

// The checks of refused credentials and requests, for every channel that
// takes credentials (all but the iCloud container).
class ChannelCredentialConformance : public ChannelConformance {};

// The checks of a target that stops answering, for every channel whose
// requests go through the provider HTTP client factory: silence ends each
// operation with a clear failure, and the channel works again once the peer
// answers.
class ChannelProviderHttpConformance : public ChannelConformance {};

// The file at `path` read through the channel as bytes, or nullopt when the
// channel has none.
std::optional<std::string> readChannelFile(BaseChannel& channel, const std::string& path);

// The test-name suffix of an instance.
std::string conformanceName(const ::testing::TestParamInfo<ChannelConformanceParam>& info);
// Test output names an instance by its name, not by its bytes.
void PrintTo(const ChannelConformanceParam& param, std::ostream* os);

}  // namespace vellari::test

// One line per channel: the instances of the suite for `Prefix`.
#define VELLARI_CHANNEL_CONFORMANCE(Prefix, ...)                                                    \
  VELLARI_CHANNEL_CONFORMANCE_WITHOUT_CREDENTIALS(Prefix, __VA_ARGS__);                            \
  using ::vellari::test::ChannelCredentialConformance;                                             \
  INSTANTIATE_TEST_SUITE_P(Prefix, ChannelCredentialConformance, ::testing::Values(__VA_ARGS__), \
                           ::vellari::test::conformanceName)

// The same for a provider channel (its requests go through the provider
// HTTP client factory): the suite and the checks of a silent peer.
#define VELLARI_PROVIDER_CHANNEL_CONFORMANCE(Prefix, ...)                                              \
  VELLARI_CHANNEL_CONFORMANCE(Prefix, __VA_ARGS__);                                                    \
  using ::vellari::test::ChannelProviderHttpConformance;                                               \
  INSTANTIATE_TEST_SUITE_P(Prefix, ChannelProviderHttpConformance, ::testing::Values(__VA_ARGS__), \
                           ::vellari::test::conformanceName)

// The same for a target that takes no credentials: the refusal and
// wrong-password checks do not apply to it.
#define VELLARI_CHANNEL_CONFORMANCE_WITHOUT_CREDENTIALS(Prefix, ...)                     \
  using ::vellari::test::ChannelConformance;                                            \
  INSTANTIATE_TEST_SUITE_P(Prefix, ChannelConformance, ::testing::Values(__VA_ARGS__), \
                           ::vellari::test::conformanceName)
