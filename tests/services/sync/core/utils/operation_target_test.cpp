// The preparation of a collection against the directory-backed fake target,
// with the local side's and the remote side's own readers.
#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/core/utils/operation.h"

#include "services/sync/core/server/server_test_support.h"

namespace vellari {
namespace {

class PrepareAgainstTargetTest : public test::SyncServerTest {
 protected:
  ResolvedOperation prepareFolders(SyncServerService& server, SyncLocalService& local) {
    return test::run([&server, &local]() -> Task<ResolvedOperation> {
      std::optional<SyncManifest> manifest = co_await server.getSyncManifest();
      CollectionSnapshotReads reads;
      reads.collection = "folder";
      reads.readPrev = [&local]() { return local.getFolderPrevSnapshot(); };
      reads.readCurrent = [&local]() { return local.getFolderCurrentSnapshot(); };
      reads.readServer = [&server]() { return server.readFolderSnapshot(); };
      reads.targetHasManifest = manifest.has_value();
      ResolvedOperation result = co_await prepareSyncOperation(std::move(reads));
      co_return result;
    });
  }
};

TEST_F(PrepareAgainstTargetTest, RefillOnceThenDeletionsAndFalseMissingFiles) {
  addFakeAccount("u1");
  SyncServerService server;
  test::run([&server]() -> Task<void> { co_await server.bind(); });
  ASSERT_TRUE(server.binding());
  SyncLocalService local(makeSyncBaseTarget(server.binding()->targetChannelId, server.binding()->origin));
  FolderModel folder = FolderModel::createNewFolder(std::nullopt, false, "F", "u1");
  test::run([&local, folder]() -> Task<void> { co_await local.inserFolder(folder); });
  SnapshotModel item{folder.id, folder.utime};

  // A fresh target: everything local is pushed.
  auto [push, apply] = prepareFolders(server, local);
  EXPECT_EQ(push.insert, std::vector<SnapshotModel>{item});
  EXPECT_EQ(apply, SyncOperationModel{});

  // What a successful run leaves behind on both sides.
  test::run([&server, &local]() -> Task<void> {
    SnapshotStateModel current = co_await local.getFolderCurrentSnapshot();
    co_await server.saveFolderSnapshot(current);
    co_await server.saveSyncManifest(SyncManifest(1, "2026-12-15 09:00:00"));
    co_await local.saveFolderSnapshot(current);
  });
  auto [push2, apply2] = prepareFolders(server, local);
  EXPECT_EQ(push2, SyncOperationModel{});
  EXPECT_EQ(apply2, SyncOperationModel{});

  // The target answers "missing" for a snapshot it holds: an error, not a
  // deletion of everything on the other devices nor a refill.
  store->missingOnce("vellari/DATA/u1/snapshots/folder.json");
  auto error = test::appErrorOf([&]() { prepareFolders(server, local); });
  EXPECT_EQ(error.code(), "sync_remote_file_corrupted");

  // Another device deleted the last folder: the empty snapshot reaches here
  // as a local deletion.
  test::run([&server]() -> Task<void> {
    SnapshotStateModel empty;
    co_await server.saveFolderSnapshot(empty);
  });
  auto [push3, apply3] = prepareFolders(server, local);
  EXPECT_EQ(push3, SyncOperationModel{});
  EXPECT_EQ(apply3.delete_, std::vector<SnapshotModel>{item});
}

}  // namespace
}  // namespace vellari
