// A fixture for the remote-side and resolution tests: a private database and
// settings store per test, accounts whose channel entry points at a
// directory-backed fake target, and helpers to catch AppExceptions.
#pragma once

#include "support/channels/fake_dir_channel.h"
#include "support/app_error.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace vellari::test {

class SyncServerTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inserts (or replaces) account `uid` with secret `secret` and the channel
  // entries `channels`, choosing `channelId`; with `current`, makes it the
  // current account.
  void addAccount(const std::string& uid, const std::string& secret, Json channels,
                  std::optional<std::string> channelId = "c1", bool current = true);
  // An account whose one channel "c1" is the fake target.
  void addFakeAccount(const std::string& uid, const std::string& secret = "abcdefghijklmnop",
                      bool current = true);
  void useAccount(const std::string& uid);
  // Inserts the raw record.
  void putUser(Json record);

  std::shared_ptr<FakeDirStore> store;
  std::unique_ptr<ScopedChannelBuilder> registration;
};

// The keys of a JSON object in order.
std::vector<std::string> keysOf(const Json& object);

}  // namespace vellari::test
