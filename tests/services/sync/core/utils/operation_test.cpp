/*
 * Checks how two snapshots of a collection become the operations of a sync run.
 * getOperationFromSnapshots compares a base with a second snapshot; getResolvedOperation takes a
 * local and a server operation of that kind and gives a push for the target and an apply for this
 * device; prepareSyncOperation goes the whole way from three snapshot reads to such a pair.
 * getAssetsOperation makes a similar comparison for page files. The helpers build the inputs from
 * short literals, with times such as "1" and "2", and the cases compare whole operations.
 */
#include "services/sync/core/utils/operation.h"

#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using Items = std::vector<SnapshotModel>;

SnapshotStateModel snapshotOf(Items items) {
  SnapshotStateModel s;
  s.snapshots = std::move(items);
  return s;
}

// The lists go by position as insert, update, delete, so a misplaced brace pair moves an item to
// another list without a compile error.
SyncOperationModel op(Items insert, Items update, Items del) {
  SyncOperationModel o;
  o.insert = std::move(insert);
  o.update = std::move(update);
  o.delete_ = std::move(del);
  return o;
}

TEST(GetOperationFromSnapshots, InsertUpdateDeleteInTheirOrders) {
  // b differs in time ("1" against "2") and becomes an update with the second snapshot's item, d
  // is equal and left out, and a is only in the base and is deleted with its base item. c and e
  // are new and keep their order from the second list.
  auto o = getOperationFromSnapshots(snapshotOf({{"a", "1"}, {"b", "1"}, {"d", "1"}}),
                                     snapshotOf({{"c", "1"}, {"b", "2"}, {"e", "1"}, {"d", "1"}}));
  EXPECT_EQ(o, op({{"c", "1"}, {"e", "1"}}, {{"b", "2"}}, {{"a", "1"}}));
}

TEST(GetOperationFromSnapshots, OlderTimeStillCountsAsUpdateAndEqualSnapshotsGiveNothing) {
  // Times are compared for difference, not for which is later: 2026-05-01 replaces 2026-05-02.
  auto o = getOperationFromSnapshots(snapshotOf({{"x", "2026-05-02 00:00:00"}}), snapshotOf({{"x", "2026-05-01 00:00:00"}}));
  EXPECT_EQ(o, op({}, {{"x", "2026-05-01 00:00:00"}}, {}));
  auto same = snapshotOf({{"a", "1"}, {"b", "1"}});
  EXPECT_EQ(getOperationFromSnapshots(same, same), op({}, {}, {}));
  // An empty base makes every item an insert, and an empty second snapshot makes every item a
  // delete.
  EXPECT_EQ(getOperationFromSnapshots(snapshotOf({}), same), op({{"a", "1"}, {"b", "1"}}, {}, {}));
  EXPECT_EQ(getOperationFromSnapshots(same, snapshotOf({})), op({}, {}, {{"a", "1"}, {"b", "1"}}));
}

TEST(GetOperationFromSnapshots, TheFirstBaseItemOfAnIdCounts) {
  // If the later duplicate counted, a would go from "2" to "1" and show up as an update. The first
  // one, "1", matches and gives nothing.
  auto o = getOperationFromSnapshots(snapshotOf({{"a", "1"}, {"a", "2"}}), snapshotOf({{"a", "1"}}));
  EXPECT_EQ(o, op({}, {}, {}));
}

// One row per line of the resolution table: what happened to id x on each
// side, and the expected push and apply.
TEST(GetResolvedOperation, ResolutionTable) {
  // Three different times show whose item ended up in a list: "1" is the base, "7" the local edit
  // and "5" the server's.
  SnapshotModel base{"x", "1"}, local{"x", "7"}, server{"x", "5"};
  struct Case {
    const char* name;
    SyncOperationModel local, server, push, apply;
  };
  // When both sides made the same kind of change, it passes through in both directions and no
  // winner is picked here. When one side deleted and the other updated, the deletion is dropped
  // and the update turns into an insert for the side that deleted, which no longer has an item to
  // update.
  std::vector<Case> cases = {
      {"new/absent", op({local}, {}, {}), op({}, {}, {}), op({local}, {}, {}), op({}, {}, {})},
      {"absent/new", op({}, {}, {}), op({server}, {}, {}), op({}, {}, {}), op({server}, {}, {})},
      {"new/new", op({local}, {}, {}), op({server}, {}, {}), op({local}, {}, {}), op({server}, {}, {})},
      {"updated/unchanged", op({}, {local}, {}), op({}, {}, {}), op({}, {local}, {}), op({}, {}, {})},
      {"unchanged/updated", op({}, {}, {}), op({}, {server}, {}), op({}, {}, {}), op({}, {server}, {})},
      {"updated/updated", op({}, {local}, {}), op({}, {server}, {}), op({}, {local}, {}), op({}, {server}, {})},
      {"deleted/unchanged", op({}, {}, {base}), op({}, {}, {}), op({}, {}, {base}), op({}, {}, {})},
      {"unchanged/deleted", op({}, {}, {}), op({}, {}, {base}), op({}, {}, {}), op({}, {}, {base})},
      {"deleted/deleted", op({}, {}, {base}), op({}, {}, {base}), op({}, {}, {base}), op({}, {}, {base})},
      {"deleted/updated", op({}, {}, {base}), op({}, {server}, {}), op({}, {}, {}), op({server}, {}, {})},
      {"updated/deleted", op({}, {local}, {}), op({}, {}, {base}), op({local}, {}, {}), op({}, {}, {})},
      {"unchanged/unchanged", op({}, {}, {}), op({}, {}, {}), op({}, {}, {}), op({}, {}, {})},
  };
  for (const Case& c : cases) {
    auto [push, apply] = getResolvedOperation(c.local, c.server);
    EXPECT_EQ(push, c.push) << c.name << ": " << push.toJson();
    EXPECT_EQ(apply, c.apply) << c.name << ": " << apply.toJson();
  }
}

TEST(GetResolvedOperation, ListsKeepTheOrderOfTheSteps) {
  // Local: inserts n1, updates u1 and y, deletes d1 and z. Server: inserts s1,
  // updates z and u2, deletes y and d2.
  auto local = op({{"n1", "1"}}, {{"u1", "2"}, {"y", "2"}}, {{"d1", "1"}, {"z", "1"}});
  auto server = op({{"s1", "1"}}, {{"z", "3"}, {"u2", "3"}}, {{"y", "1"}, {"d2", "1"}});
  auto [push, apply] = getResolvedOperation(local, server);
  // The local edit of y outlives the server's deletion, so y moves from the updates to the
  // inserts, behind n1. The local deletion of z is dropped because the server updated z.
  EXPECT_EQ(push, op({{"n1", "1"}, {"y", "2"}}, {{"u1", "2"}}, {{"d1", "1"}}));
  EXPECT_EQ(apply, op({{"s1", "1"}, {"z", "3"}}, {{"u2", "3"}}, {{"d2", "1"}}));
}

TEST(GetAssetsOperation, AddedAndRemovedById) {
  // Assets made here differ by id and the name built from it, so b is the same value in both lists
  // and appears in neither result.
  auto asset = [](const char* id) { return PageAssetModel{id, std::string(id) + ".png", "2026-01-01 00:00:00", "1"}; };
  auto [added, removed] = getAssetsOperation({asset("a"), asset("b")}, {asset("b"), asset("c")});
  EXPECT_EQ(added, std::vector<PageAssetModel>{asset("c")});
  EXPECT_EQ(removed, std::vector<PageAssetModel>{asset("a")});
  auto same = getAssetsOperation({asset("a"), asset("b")}, {asset("a"), asset("b")});
  EXPECT_TRUE(same[0].empty());
  EXPECT_TRUE(same[1].empty());
}

// The three reads as plain values.
CollectionSnapshotReads reads(SnapshotStateModel prev, SnapshotStateModel current,
                              std::optional<SnapshotStateModel> server, bool manifest) {
  CollectionSnapshotReads r;
  r.collection = "folder";
  // The captured snapshot lives in the closure, not in the coroutine frame, so the reads object
  // has to stay alive until its tasks are done.
  r.readPrev = [prev]() -> Task<SnapshotStateModel> { co_return prev; };
  r.readCurrent = [current]() -> Task<SnapshotStateModel> { co_return current; };
  r.readServer = [server]() -> Task<std::optional<SnapshotStateModel>> { co_return server; };
  r.targetHasManifest = manifest;
  return r;
}

ResolvedOperation prepare(CollectionSnapshotReads r) {
  return test::run([r]() -> Task<ResolvedOperation> {
    ResolvedOperation result = co_await prepareSyncOperation(r);
    co_return result;
  });
}

TEST(PrepareSyncOperation, AbsentTargetSnapshotIsRefilledFromLocalWithoutDeleting) {
  // The previous snapshot lists p, which is gone locally; the target never
  // held the collection.
  auto [push, apply] = prepare(reads(snapshotOf({{"p", "1"}, {"a", "1"}}), snapshotOf({{"a", "1"}, {"b", "2"}}),
                                     std::nullopt, false));
  // Compared with the previous snapshot alone, p would be a local deletion. With neither snapshot
  // nor manifest on the target, the current local items all go out as inserts instead, including
  // the unchanged a.
  EXPECT_EQ(push, op({{"a", "1"}, {"b", "2"}}, {}, {}));
  EXPECT_EQ(apply, op({}, {}, {}));
}

TEST(PrepareSyncOperation, EmptyTargetAndEmptyLocalDeleteThePreviousItemsOnBothSides) {
  // Covers a target without a snapshot and one with an empty snapshot. The manifest flag follows
  // server.has_value(), because an absent snapshot beside a manifest is an error, tested below.
  for (auto server : {std::optional<SnapshotStateModel>(), std::optional<SnapshotStateModel>(snapshotOf({}))}) {
    auto [push, apply] = prepare(reads(snapshotOf({{"p", "1"}}), snapshotOf({}), server, server.has_value()));
    EXPECT_EQ(push, op({}, {}, {{"p", "1"}}));
    EXPECT_EQ(apply, op({}, {}, {{"p", "1"}}));
  }
}

TEST(PrepareSyncOperation, ATargetSnapshotWithNoItemsIsADeletionNotARefill) {
  // Another device deleted the last item x; this device still has x unchanged.
  auto [push, apply] = prepare(reads(snapshotOf({{"x", "1"}}), snapshotOf({{"x", "1"}}), snapshotOf({}), true));
  // Locally x is unchanged and on the server it is gone, which is the "unchanged/deleted" row of
  // the table: nothing to push, one deletion to apply.
  EXPECT_EQ(push, op({}, {}, {}));
  EXPECT_EQ(apply, op({}, {}, {{"x", "1"}}));
}

TEST(PrepareSyncOperation, MissingSnapshotBesideAManifestIsCorruption) {
  try {
    prepare(reads(snapshotOf({{"x", "1"}}), snapshotOf({{"x", "1"}}), std::nullopt, true));
    FAIL() << "no error";
  } catch (const AppException& e) {
    EXPECT_EQ(e.code(), "sync_remote_file_corrupted");
    ASSERT_TRUE(e.data());
    // The word "folder" in the cause is the collection name set by reads().
    EXPECT_EQ((*e.data())["cause"], "missing remote folder snapshot");
  }
}

TEST(PrepareSyncOperation, ReadFailuresPropagateUnchanged) {
  auto r = reads(snapshotOf({}), snapshotOf({}), snapshotOf({}), true);
  r.readServer = []() -> Task<std::optional<SnapshotStateModel>> {
    throw AppException("sync_remote_service_err");
    // The co_return can't be reached, but it makes the lambda a coroutine, so the exception comes
    // out when the task is awaited, as with a real failed read.
    co_return std::nullopt;
  };
  try {
    prepare(r);
    FAIL() << "no error";
  } catch (const AppException& e) {
    EXPECT_EQ(e.code(), "sync_remote_service_err");
  }
}

TEST(PrepareSyncOperation, ChangesOnBothSidesAgainstThePreviousSnapshot) {
  // Against the previous snapshot, this device updated a, deleted b and added n, while the server
  // updated b and deleted c. So a and n are pushed, c is deleted here, and the server's edit of b
  // beats the local deletion and comes back as an insert.
  auto [push, apply] = prepare(reads(snapshotOf({{"a", "1"}, {"b", "1"}, {"c", "1"}}),
                                     snapshotOf({{"a", "2"}, {"c", "1"}, {"n", "1"}}),
                                     snapshotOf({{"a", "1"}, {"b", "3"}}), true));
  EXPECT_EQ(push, op({{"n", "1"}}, {{"a", "2"}}, {}));
  EXPECT_EQ(apply, op({{"b", "3"}}, {}, {{"c", "1"}}));
}

}  // namespace
}  // namespace vellari
