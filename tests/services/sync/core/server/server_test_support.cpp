/*
 * Backs sync tests with a fake target on disk and accounts that point at it. SetUp hands one
 * shared store to both the channel builder and the test, so a test can alter what the channel
 * serves. The account helpers assemble a JSON record, and run drives the coroutine that inserts
 * it.
 */
#include "services/sync/core/server/server_test_support.h"

#include "services/database/database.h"
#include "services/database/user.h"
#include "services/pathservice/local.h"
#include "utils/shared_perf.h"

namespace vellari::test {

namespace {
void resetSyncServerState() {
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
}
// The comma expression registers the reset during static initialization, then yields true.
const bool kRegistered = (addSingletonReset(&resetSyncServerState), true);
}  // namespace

void SyncServerTest::SetUp() {
  AppTest::SetUp();
  (void)kRegistered;
  std::filesystem::create_directories(appSupport() / "tmp");
  store = std::make_shared<FakeDirStore>(appSupport() / "target");
  registration = std::make_unique<ScopedChannelBuilder>(std::string(kFakeDirOrigin), fakeDirChannelBuilder(store));
}

void SyncServerTest::TearDown() {
  // Undoes SetUp in reverse: the builder goes before the base environment.
  registration.reset();
  AppTest::TearDown();
}

void SyncServerTest::putUser(Json record) {
  run([record]() -> Task<void> { co_await insertUserDB(record); });
}

void SyncServerTest::addAccount(const std::string& uid, const std::string& secret, Json channels,
                                std::optional<std::string> channelId, bool current) {
  Json record = Json::object();
  record["account_id"] = uid;
  record["ctime"] = "2026-01-01 00:00:00";
  record["utime"] = "2026-01-01 00:00:00";
  record["info"] = {{"secret", secret}};
  // Without a channelId the record has no "sync" key at all, rather than a null one.
  if (channelId) record["sync"] = {{"channel_id", *channelId}};
  record["config"] = {{"sync_channels", std::move(channels)}};
  putUser(std::move(record));
  if (current) useAccount(uid);
}

void SyncServerTest::addFakeAccount(const std::string& uid, const std::string& secret, bool current) {
  Json entry = {{"id", "c1"}, {"origin", kFakeDirOrigin}, {"config", Json::object()}};
  // Both ids must match: sync.channel_id "c1" selects the sync_channels entry whose id is "c1".
  addAccount(uid, secret, Json::array({entry}), "c1", current);
}

void SyncServerTest::useAccount(const std::string& uid) {
  run([uid]() -> Task<void> { co_await setPrefStringValue("current_uid", uid); });
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  // Arrays, scalars and null give an empty list.
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace vellari::test
