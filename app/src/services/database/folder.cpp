/*
 * Reads, writes and deletes folder rows of the current account, and removes the pages that hang
 * below a deleted folder. The account id is fetched anew in a call and then goes into the row or
 * into the condition of the statement. For a write, rowOf joins a FolderModel with that id. Both
 * replacing calls end in upsertFolder, one directly on the database, the other inside a
 * transaction after it has compared the update time.
 */
#include "models/snapshot_model.h"
#include "services/database/folder.h"

#include "services/database/query_support.h"
#include "utils/exception.h"
#include "utils/shared_perf.h"
#include "utils/time.h"

#include <map>
#include <set>

namespace vellari {

namespace {

// The values are positional, so their order must follow the fields of FolderTableData. The uid
// comes from the caller, not from the model.
FolderTableData rowOf(const FolderModel& f, std::string uid) {
  return FolderTableData{f.id, std::move(uid), f.pid, f.ctime, f.utime, f.title, f.pined, f.external};
}

}  // namespace

Task<std::vector<FolderModel>> queryFolderDB(std::optional<std::string> id) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.folderTable;
  SqlExpr where = t.uid.equals(uid);
  // The account condition stays in place next to the id, so the id of another account's folder
  // gives an empty list, not an error.
  if (id) where = std::move(where) && t.id.equals(*id);
  auto rows = co_await stmt::select<FolderTableTable>(db, std::move(where));
  std::vector<FolderModel> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(dbq::folderFromRow(std::move(r)));
  co_return out;
}

Task<std::vector<Json>> queryFoldersDB() {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  auto rows = co_await stmt::select<FolderTableTable>(db, db.folderTable.uid.equals(uid));
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.toJson());
  co_return out;
}

Task<void> inserFolderDB(FolderModel folder) {
  auto uid = co_await getCurrentUid();
  auto values = TableOps<FolderTableTable>::toCompanion(rowOf(folder, uid));
  co_await database().managers().folderTable().create(std::move(values));
}

Task<void> updateFolderDB(std::string id, std::optional<std::string> pid, bool hasPid,
                          std::optional<bool> pined, std::optional<std::string> title) {
  auto uid = co_await getCurrentUid();
  auto manager = database().managers().folderTable().filter(
      [&](const FolderTableTable& t) { return t.id.equals(id) && t.uid.equals(uid); });
  auto found = co_await manager.getSingleOrNull();
  if (!found) co_return;
  FolderTableData row = std::move(*found);
  // hasPid separates the two meanings of an empty pid: with hasPid true, nullopt clears the
  // parent; with hasPid false, pid is ignored and the stored parent stays.
  if (hasPid) row.pid = pid;
  if (title) row.title = *title;
  if (pined) row.pined = *pined;
  row.utime = getUTCTimeStr();
  co_await manager.replace(std::move(row));
}

namespace {

Task<void> upsertFolder(DbContext& ctx, FolderModel folder, std::string uid) {
  // database() only supplies the table description here. The statement itself goes through ctx, so
  // it joins the transaction of a caller that has one.
  auto& db = database();
  auto values = TableOps<FolderTableTable>::toCompanion(rowOf(folder, uid));
  auto excluded = db.folderTable.createAlias("excluded");
  // "excluded" is SQLite's name for the row that could not be inserted. If the id exists, the
  // update applies only where the stored uid equals the new one, so another account's row gives 0
  // changes, while an insert or an overwrite of one's own row gives 1.
  auto changed = co_await stmt::insertOnConflictUpdate<FolderTableTable>(
      ctx, std::move(values), db.folderTable.uid.equalsExp(excluded.uid));
  if (changed == 0) {
    throw AppException("folder_id_conflict",
                       "folder " + folder.id + " belongs to another account and was not changed");
  }
}

}  // namespace

Task<void> replaceFolderDB(FolderModel folder) {
  auto uid = co_await getCurrentUid();
  co_await upsertFolder(database(), std::move(folder), std::move(uid));
}

Task<bool> replaceFolderIfUnchangedDB(FolderModel folder, std::optional<std::string> expectedUtime) {
  auto uid = co_await getCurrentUid();
  std::function<Task<bool>(DbContext&)> action = [&](DbContext& tx) -> Task<bool> {
    const auto& t = database().folderTable;
    auto rows = co_await stmt::select<FolderTableTable>(tx, t.id.equals(folder.id) && t.uid.equals(uid));
    std::optional<std::string> stored;
    if (!rows.empty()) stored = rows.front().utime;
    // nullopt on both sides is equal, so "no such row expected" goes on to insert. If the id then
    // turns out to belong to another account, upsertFolder throws and the transaction is rolled
    // back.
    if (stored != expectedUtime) co_return false;
    co_await upsertFolder(tx, std::move(folder), uid);
    co_return true;
  };
  bool written = co_await database().transaction<bool>(std::move(action));
  co_return written;
}

Task<void> deleteFolderRowsDB(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.folderTable;
  co_await stmt::deleteWhere<FolderTableTable>(db, t.id.isIn(ids) && t.uid.equals(uid));
}

Task<void> clearPagesFolderDB(std::string folderId) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  // "root", not null: this is what other devices receive for these pages.
  PageTableCompanion values{.pid = std::optional<std::string>(dbq::kRootParent),
                            .utime = getUTCTimeStr()};
  // Only pages whose pid is the folder itself match. Pages nested below them keep their own parent
  // and so move along with it.
  co_await stmt::update<PageTableTable>(db, t.uid.equals(uid) && t.pid.equals(folderId),
                                        std::move(values));
}

Task<void> deleteFolderDB(std::string folderId) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& ft = db.folderTable;
  const auto& pt = db.pageTable;
  // Folders depth first, in pre-order; a parent cycle ends the walk. One read
  // of the account's parent links serves the whole walk.
  SqlExpr linked = ft.uid.equals(uid) && ft.pid.isNotNull();
  auto links = co_await db.customSelect(
      "SELECT \"id\", \"pid\" FROM \"folder_table\" WHERE " + linked.sql, linked.args);
  std::multimap<std::string, std::string> byParent;
  // The query left out null parents, so there is a pid to read in these rows. Children with an
  // equal key keep the order in which they were added.
  for (const auto& r : links) byParent.emplace(r.text("pid"), r.text("id"));
  std::vector<std::string> folders;
  std::set<std::string> seen;
  // The start id is taken without a check that its row exists, so pages under a folder that is
  // already gone are still found.
  std::vector<std::string> stack{folderId};
  while (!stack.empty()) {
    auto id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    folders.push_back(id);
    auto [b, e] = byParent.equal_range(id);
    std::vector<std::string> kids;
    for (auto it = b; it != e; ++it) kids.push_back(it->second);
    // Pushed in reverse because the stack gives back the last one first. If A has B and C, and B
    // has D, the walk yields A, B, D, C.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  // Pages level by level below those folders.
  std::vector<std::string> noPages;
  auto pages = co_await dbq::pagesBelow(uid, folders, std::move(noPages));
  if (!pages.empty()) {
    // Pages go first: the walk depends on the links in the folder rows, so if the folder delete
    // fails, a repeated call still finds the same tree.
    co_await stmt::deleteWhere<PageTableTable>(db, pt.uid.equals(uid) && pt.id.isIn(pages));
  }
  co_await stmt::deleteWhere<FolderTableTable>(db, ft.uid.equals(uid) && ft.id.isIn(folders));
}

Task<std::vector<SnapshotModel>> queryFolderSnapshotDB() { return dbq::querySnapshots("folder_table"); }

}  // namespace vellari
