/*
 * Checks SyncOperationModel's JSON and text forms, copying, equality and hashing, and that
 * decoding throws on a missing or mistyped list. One fixed operation with an empty update list is
 * compared against exact strings, so key and list order count.
 */
#include "models/sync_operation_model.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(SyncOperationModel, JsonFormCopyAndEquality) {
  SyncOperationModel op{{{"i", "1"}}, {}, {{"d", "2"}}};
  const char* text = R"({"insert":[{"id":"i","utime":"1"}],"update":[],"delete":[{"id":"d","utime":"2"}]})";
  EXPECT_EQ(op.toJson(), text);
  EXPECT_EQ(SyncOperationModel::fromJson(text), op);
  EXPECT_EQ(op.toString(),
            "SyncOperationModel(insert: [SnapshotModel(id: i, utime: 1)], update: [], delete: [SnapshotModel(id: d, "
            "utime: 2)])");

  // The first argument is nullopt, which keeps the insert list; the omitted third one keeps
  // delete_.
  SyncOperationModel changed = op.copyWith(std::nullopt, std::vector<SnapshotModel>{{"u", "3"}});
  EXPECT_EQ(changed.insert, op.insert);
  EXPECT_EQ(changed.update, (std::vector<SnapshotModel>{{"u", "3"}}));
  EXPECT_EQ(changed.delete_, op.delete_);
  EXPECT_NE(changed, op);
  EXPECT_EQ(op.copyWith(), op);
  EXPECT_EQ(op.copyWith().hashCode(), op.hashCode());
  // The same items under another list are another operation.
  EXPECT_NE((SyncOperationModel{{{"a", "1"}}, {}, {}}).hashCode(), (SyncOperationModel{{}, {{"a", "1"}}, {}}).hashCode());
}

TEST(SyncOperationModel, EveryListIsRequired) {
  // Three cases each lack one key, the fourth has text where a list belongs, and the fifth has a
  // number as an item's id.
  const char* cases[] = {
      R"({"update":[],"delete":[]})",
      R"({"insert":[],"delete":[]})",
      R"({"insert":[],"update":[]})",
      R"({"insert":[],"update":[],"delete":"x"})",
      R"({"insert":[{"id":1,"utime":"t"}],"update":[],"delete":[]})",
  };
  for (const char* c : cases) EXPECT_THROW(SyncOperationModel::fromJson(c), MapperException) << c;
}

}  // namespace
}  // namespace vellari
