#include "services/database/query_support.h"

#include "models/snapshot_model.h"
#include "utils/shared_perf.h"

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

}  // namespace vellari::dbq
