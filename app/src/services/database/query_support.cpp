/*
 * Runs two lookups limited to one account: a listing of ids and update times from a named table,
 * and a breadth-first walk down the page tree with one SELECT for each level.
 */
#include "services/database/query_support.h"

#include "models/snapshot_model.h"
#include "utils/shared_perf.h"

#include <set>

namespace vellari::dbq {

Task<std::vector<SnapshotModel>> querySnapshots(std::string table) {
  auto uid = co_await getCurrentUid();
  std::vector<SqlValue> args{uid};
  auto rows = co_await database().customSelect(
      "SELECT \"id\", \"utime\" FROM " + quoteId(table) + " WHERE \"uid\" = ?", args);
  std::vector<SnapshotModel> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(SnapshotModel{r.text("id"), r.text("utime")});
  co_return out;
}

Task<std::vector<std::string>> pagesBelow(std::string uid, std::vector<std::string> parents,
                                          std::vector<std::string> seen) {
  auto& db = database();
  const auto& t = db.pageTable;
  std::set<std::string> known(seen.begin(), seen.end());
  std::vector<std::string> found;
  std::vector<std::string> level = std::move(parents);
  while (!level.empty()) {
    SqlExpr where = t.uid.equals(uid) && t.pid.isIn(level);
    auto rows = co_await db.customSelect("SELECT \"id\" FROM \"page_table\" WHERE " + where.sql,
                                         where.args);
    level.clear();
    for (const auto& r : rows) {
      auto id = r.text("id");
      // Ids in `seen` and ids already found are both refused here, so a cycle runs dry: if a and b
      // are each other's parent, parents {a} with seen {a} gives only b, while an empty seen gives
      // b and then a.
      if (known.insert(id).second) {
        level.push_back(id);
        found.push_back(id);
      }
    }
  }
  co_return found;
}

}  // namespace vellari::dbq
