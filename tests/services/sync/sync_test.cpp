#include "services/sync/sync.h"

#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/sync_run_support.h"
#include "support/deep_json.h"
#include "services/sync/target/entity_sync.h"
#include "models/folder_model.h"
#include "services/database/folder.h"
#include "utils/shared_perf.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using test::appErrorOf;
using test::keysOf;

constexpr const char* kManifestKey = "vellari/DATA/u1/snapshots/manifest.json";
// The cached copy is kept per account and channel: uid "u1", channel "c1".
constexpr const char* kCacheKey = "sync_manifest_u1_c1";

class SyncServiceTest : public test::SyncRunTest {
 protected:
  SyncManifest runSync(std::optional<std::string> channelId = std::nullopt) {
    auto manifest = test::run([channelId]() -> Task<std::optional<SyncManifest>> {
      // The service is a local of the coroutine, so it lives until the awaited sync has ended.
      SyncService service(channelId);
      SyncManifest m = co_await service.sync();
      co_return m;
    });
    return *manifest;
  }
  // Expects the run to fail and returns its AppException; runs that should succeed use runSync
  // directly.
  AppException failedRun() {
    return appErrorOf([this] { runSync(); });
  }
  std::optional<SyncManifest> cached() {
    auto text = pref(kCacheKey);
    // A cached text that doesn't parse also comes back as empty, so comparing with a manifest
    // checks that the text is readable too.
    if (!text) return std::nullopt;
    return SyncManifest::tryParse(*text);
  }
};

TEST_F(SyncServiceTest, AFirstRunOnAnEmptyTargetWritesVersionTwoAndGivesTheTokenBack) {
  addLocalFolder("F");
  SyncManifest m = runSync();
  EXPECT_EQ(m.version(), 2);
  EXPECT_FALSE(m.updatedAt().empty());
  EXPECT_EQ(remoteManifest(), m);
  EXPECT_EQ(cached(), m);
  // POST takes the token and DELETE gives it back, so this pair in this order means one complete
  // run.
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE"}));
  EXPECT_EQ(service->lastSyncTokenBody(), Json({{"channel", ""}}));
  EXPECT_TRUE(store->exists("vellari/DATA/u1/snapshots/folder.json"));
}

TEST_F(SyncServiceTest, ARunWithoutLocalChangesAdoptsTheTargetsManifest) {
  runSync();
  // Stands for another device's work: a higher version and a later time than the first run left
  // behind.
  SyncManifest other(5, "2030-01-01 00:00:00");
  store->put(kManifestKey, other.toJson());
  std::size_t writesBefore = 0;
  // Each comparison adds 0 or 1, so the sum counts the manifest writes in the log. Counting starts
  // after the put above, which leaves only writes of the second run in the difference.
  for (const auto& op : store->log()) writesBefore += op == std::string("updateFile ") + kManifestKey;
  SyncManifest m = runSync();
  EXPECT_EQ(m, other);
  EXPECT_EQ(cached(), other);
  std::size_t writesAfter = 0;
  for (const auto& op : store->log()) writesAfter += op == std::string("updateFile ") + kManifestKey;
  EXPECT_EQ(writesAfter, writesBefore);
}

TEST_F(SyncServiceTest, LocalChangesWriteTheNextVersion) {
  setPref(kCacheKey, SyncManifest(3, "2026-01-01 00:00:00").toJson());
  store->put(kManifestKey, SyncManifest(5, "2026-01-02 00:00:00").toJson());
  addLocalFolder("F");
  // The next version takes in both copies: cached 3 and remote 5 give 8, where one more than the
  // higher would give 6.
  EXPECT_EQ(runSync().version(), 8);
  EXPECT_EQ(remoteManifest()->version(), 8);
}

// The push went through but the manifest did not: other devices only look
// when the manifest changes, so the next run must write one.
TEST_F(SyncServiceTest, AFailedManifestWriteIsFollowedByANewVersionOnTheNextRun) {
  runSync();
  SyncManifest first = *remoteManifest();
  addLocalFolder("F");
  // Only updateFile fails, so the run can still read the manifest and gets through its stages up
  // to the final write.
  store->failPath(kManifestKey, [] { return test::httpStatusError(500, "busy"); }, "updateFile");
  AppException e = failedRun();
  EXPECT_EQ(e.data()->at("stage"), "saveSyncManifest");
  EXPECT_EQ(remoteManifest(), first);
  store->clearFaults();

  // The failed run already saved the folder snapshot on both sides, so this run finds no folder
  // change. It still has to write a newer manifest, or the pushed folder would stay unannounced.
  SyncManifest next = runSync();
  EXPECT_GT(next.version(), first.version());
  EXPECT_EQ(remoteManifest(), next);
  // And only once: the run after that has nothing new to announce.
  EXPECT_EQ(runSync(), next);
}

TEST_F(SyncServiceTest, ARunThatFailsAfterPushingAlsoAnnouncesItNextTime) {
  runSync();
  SyncManifest first = *remoteManifest();
  addLocalFolder("F");
  beforeStage = [](const std::string& stage, EntitySyncContext&) -> Task<void> {
    // By the time the page stage starts, the folder stage has pushed its data and snapshots. The
    // failure falls between that push and the manifest write.
    if (stage == "pageSync") throw std::runtime_error("disk full");
    co_return;
  };
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "sync_unexpected_err");
  // An exception that is no AppException gets the general code; its text is kept as the cause,
  // next to the stage.
  EXPECT_EQ(e.data(), Json({{"stage", "pageSync"}, {"cause", "disk full"}}));
  beforeStage = nullptr;
  EXPECT_GT(runSync().version(), first.version());
}

TEST_F(SyncServiceTest, TheTokenHeldElsewhereEndsTheRunWithoutGivingItBack) {
  service->holdSyncTokenElsewhere(true);
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "1009");
  EXPECT_EQ(e.message(), "sync token is held by another client");
  EXPECT_FALSE(e.data().has_value());
  // There is no DELETE, because the token belongs to the other client and giving it back would end
  // that client's hold. The empty store log below shows that the run stopped before it touched the
  // target.
  EXPECT_EQ(tokenRequests(), std::vector<std::string>{"POST"});
  EXPECT_TRUE(store->log().empty());
}

TEST_F(SyncServiceTest, FailuresCarryTheirStageFirstAndTheTokenIsGivenBack) {
  beforeStage = [](const std::string& stage, EntitySyncContext&) -> Task<void> {
    Json data{{"pageId", "p1"}, {"cause", "missing remote page data"}};
    if (stage == "pageSync") throw AppException("sync_remote_payload_err", std::nullopt, data);
    co_return;
  };
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "sync_remote_payload_err");
  // The key order matters here: the stage goes in front, and the keys the exception already had
  // follow unchanged.
  EXPECT_EQ(keysOf(*e.data()), (std::vector<std::string>{"stage", "pageId", "cause"}));
  EXPECT_EQ(e.data()->at("stage"), "pageSync");
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE"}));

  // Without a configured target the run stops where it needs the target's id.
  beforeStage = nullptr;
  // Adds u1 again, this time without a current channel.
  addAccount("u1", "abcdefghijklmnop", Json::array(), std::nullopt);
  AppException none = failedRun();
  EXPECT_EQ(none.code(), "sync_channel_notConfigured");
  EXPECT_EQ(none.data()->at("stage"), "prepareManifest");
}

// The manifest is the one plain file on a target and every device reads it
// first: one nested far too deep, or with a number out of range, fails the
// run as a corrupted file (the token given back) instead of taking the app down.
TEST_F(SyncServiceTest, AManifestThatIsNoManifestFailsTheRunAsACorruptedFile) {
  // The nesting is tried both as the whole document and inside the version field. The last text is
  // valid JSON syntax, but 1e777 is far beyond the largest double, about 1.8e308.
  const std::string texts[] = {test::deepArrayText(60000), R"({"version":)" + test::deepArrayText(60000) + "}",
                               "1e777"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    store->put(kManifestKey, text);
    // The service keeps its requests across the loop, so the earlier ones are cut off below and
    // each text is checked against its own POST and DELETE.
    std::size_t requestsBefore = tokenRequests().size();
    AppException e = failedRun();
    EXPECT_EQ(e.code(), "sync_remote_file_corrupted");
    EXPECT_EQ(e.data()->at("stage"), "prepareManifest");
    std::vector<std::string> requests = tokenRequests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore));
    EXPECT_EQ(requests, (std::vector<std::string>{"POST", "DELETE"}));
  }
}

TEST_F(SyncServiceTest, AFailedTokenRequestWithoutAReplyIsASystemError) {
  service->setRoute("POST", "/api/sync/token", [](const test::LoopbackRequest&) {
    test::LoopbackResponse dropped;
    // The connection ends without a status or a body, so there is no service code to pass on and
    // the error data holds nothing but the stage.
    dropped.dropWithoutReply = true;
    return dropped;
  });
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "system");
  EXPECT_EQ(e.data(), Json({{"stage", "checkSyncAllow"}}));
}

// An error reply nested deeper than the app reads is no envelope of the
// service: its "code" is not taken for the service's.
TEST_F(SyncServiceTest, AFailedTokenRequestWithATooDeepReplyIsASystemError) {
  std::string body = R"({"message":"m","code":)" + test::deepArrayText(60000) + "}";
  service->setRoute("POST", "/api/sync/token",
                    [body](const test::LoopbackRequest&) { return test::LoopbackResponse::json(body, 500); });
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "system");
  EXPECT_EQ(e.data(), Json({{"stage", "checkSyncAllow"}}));
}

// The account switch happens while the folders sync: the run stops before it
// writes anything into the new account, locally or on its target.
TEST_F(SyncServiceTest, AnAccountSwitchDuringARunWritesNothingIntoTheNewAccount) {
  addFakeAccount("u2", "abcdefghijklmnop", false);
  addLocalFolder("mine");
  beforeStage = [](const std::string& stage, EntitySyncContext& context) -> Task<void> {
    if (stage != "folderSync") co_return;
    // The account changes in the middle of the stage, and the insert then goes through the local
    // service the run started with. The folder still names u1, so a write that got through would
    // put a stray folder of u1 into u2's data.
    co_await setPrefStringValue("current_uid", "u2");
    FolderModel folder = FolderModel::createNewFolder(std::nullopt, false, "stray", "u1");
    co_await context.local.inserFolder(folder);
  };
  AppException e = failedRun();
  EXPECT_EQ(e.code(), "sync_target_changed");
  EXPECT_EQ(e.data()->at("stage"), "folderSync");
  // The current account is u2 by now, so this query reads u2's folders.
  auto u2Folders = test::run([]() -> Task<std::vector<FolderModel>> { co_return co_await queryFolderDB(); });
  EXPECT_TRUE(u2Folders.empty());
  EXPECT_FALSE(std::filesystem::exists(appSupport() / "DATA" / "u2"));
  // rfind with position 0 matches only at the start of the key, so this checks that each key lies
  // under u1's directory.
  for (const auto& key : store->keys()) EXPECT_EQ(key.rfind("vellari/DATA/u1/", 0), 0u) << key;
}

TEST_F(SyncServiceTest, TheLocalManifestReadIsNamedAfterTheTarget) {
  EXPECT_EQ(SyncService::localManifestKey("u1", "0"), "sync_manifest_u1_0");
  auto readCache = []() -> Task<std::optional<SyncManifest>> {
    SyncService service;
    std::optional<SyncManifest> m = co_await service.getLocalSyncManifest();
    co_return m;
  };
  auto none = test::run(readCache);
  EXPECT_FALSE(none.has_value());
  // The service is made without a channel id, so finding this value shows that it falls back to
  // the account's current channel, c1.
  setPref(kCacheKey, "{\"version\":4,\"updatedAt\":\"x\"}");
  auto some = test::run(readCache);
  EXPECT_EQ(some, SyncManifest(4, "x"));
}

TEST(SyncServiceStatics, StorageSizesStepBy1024) {
  // Values on both sides of a step show where the unit changes: 1023 stays in bytes and 1024
  // becomes 1.00 KB. The last one is 2.5 times 1073741824, computed as long long because five
  // times that number doesn't fit in 32 bits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00 B"},          {512, "512.00 B"},           {1023, "1023.00 B"},
      {1024, "1.00 KB"},      {1536, "1.50 KB"},           {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"}, {5LL * 1073741824 / 2, "2.50 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(SyncService::formatStorageSize(n), text) << n;
}

TEST(SyncServiceStatics, ChangeDetection) {
  using S = SnapshotStateModel;
  S a{{{"a", "1"}, {"b", "1"}}, "1"};
  // The same items in another order are no change. Below, a missing item, another time, even a
  // lower one, and another id of equal count each are.
  EXPECT_FALSE(SyncService::_snapshotChanged(a, S{{{"b", "1"}, {"a", "1"}}, "1"}));
  EXPECT_TRUE(SyncService::_snapshotChanged(a, S{{{"a", "1"}}, "1"}));
  EXPECT_TRUE(SyncService::_snapshotChanged(a, S{{{"a", "1"}, {"b", "0"}}, "1"}));
  EXPECT_TRUE(SyncService::_snapshotChanged(a, S{{{"a", "1"}, {"c", "1"}}, "1"}));
  EXPECT_FALSE(SyncService::_assetSnapshotChanged({{"p", {"y", "x"}}}, {{"p", {"x", "y"}}}));
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({{"p", {"x"}}}, {{"q", {"x"}}}));
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({{"p", {"x"}}}, {{"p", {"x", "y"}}}));
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({}, {{"p", {"x"}}}));
  // A list read back in order, or out of it, against the sorted current one.
  EXPECT_FALSE(SyncService::_assetSnapshotChanged({{"p", {"x", "y"}}}, {{"p", {"x", "y"}}}));
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({{"p", {"x", "z"}}}, {{"p", {"x", "y"}}}));
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({{"p", {"z", "x"}}}, {{"p", {"x", "y"}}}));
  // Both lists have two entries and each entry of the first is found in the second, so comparing
  // lengths and looking up one way would miss the change.
  EXPECT_TRUE(SyncService::_assetSnapshotChanged({{"p", {"x", "x"}}}, {{"p", {"x", "y"}}}));

  // later and old share version 3, so only the time can tell them apart. blank has the highest
  // version but no time, and it doesn't count as updated, with or without a local manifest.
  SyncManifest old(3, "2026-01-01 00:00:00"), later(3, "2026-01-02 00:00:00"), blank(9, "");
  EXPECT_FALSE(SyncService::_isRemoteManifestUpdatedAfterLocal(std::nullopt, old));
  EXPECT_TRUE(SyncService::_isRemoteManifestUpdatedAfterLocal(later, std::nullopt));
  EXPECT_FALSE(SyncService::_isRemoteManifestUpdatedAfterLocal(blank, std::nullopt));
  EXPECT_TRUE(SyncService::_isRemoteManifestUpdatedAfterLocal(later, old));
  EXPECT_FALSE(SyncService::_isRemoteManifestUpdatedAfterLocal(old, later));
  EXPECT_FALSE(SyncService::_isRemoteManifestUpdatedAfterLocal(blank, old));
}

}  // namespace
}  // namespace vellari
