#include "models/snapshot_model.h"
#include "services/database/widget.h"

#include "services/database/query_support.h"
#include "utils/shared_perf.h"
#include "utils/time.h"

#include <algorithm>
#include <map>

namespace vellari {

namespace {

bool nonEmptyText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Writes `widgets` as the account's whole widget set in one transaction.
template <class RowOf>
Task<void> replaceAll(std::string uid, std::vector<Json> widgets, RowOf rowOf) {
  co_await database().transaction<void>([&](DbContext& tx) -> Task<void> {
    const auto& t = database().widgetTable;
    co_await stmt::deleteWhere<WidgetTableTable>(tx, t.uid.equals(uid));
    auto manager = AppDatabaseManager(tx).widgetTable();
    for (auto& w : widgets) {
      WidgetTableCompanion values = rowOf(w);
      co_await manager.create(std::move(values));
    }
  });
}

}  // namespace

std::vector<Json> uniqueWidgetsById(const std::vector<Json>& widgets) {
  std::vector<Json> out;
  std::map<std::string, std::size_t> at;
  for (const auto& w : widgets) {
    if (!w.is_object() || !nonEmptyText(w, "id")) continue;
    const auto& id = w["id"].get_ref<const std::string&>();
    auto it = at.find(id);
    if (it == at.end()) {
      at.emplace(id, out.size());
      out.push_back(w);
    } else {
      out[it->second] = w;
    }
  }
  return out;
}

void sortWidgetsBySortIndex(std::vector<Json>& widgets) {
  // A strict weak order: numbers by value, then everything without a
  // numeric sortIndex in its stored order (the sort is stable).
  auto key = [](const Json& w) -> const Json* {
    if (!w.is_object()) return nullptr;
    auto it = w.find("sortIndex");
    return it != w.end() && it->is_number() ? &*it : nullptr;
  };
  std::stable_sort(widgets.begin(), widgets.end(), [&](const Json& a, const Json& b) {
    const Json* ka = key(a);
    const Json* kb = key(b);
    if (!ka || !kb) return ka && !kb;
    return ka->get<double>() < kb->get<double>();
  });
}

Task<std::vector<Json>> queryWidgetsDB() {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  auto rows = co_await stmt::select<WidgetTableTable>(db, db.widgetTable.uid.equals(uid));
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.data));
  sortWidgetsBySortIndex(out);
  co_return out;
}

Task<std::vector<Json>> queryWidgetSyncDataDB() {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  auto rows = co_await stmt::select<WidgetTableTable>(db, db.widgetTable.uid.equals(uid));
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    Json w = std::move(r.data);
    w["ctime"] = r.ctime;
    w["utime"] = r.utime;
    out.push_back(std::move(w));
  }
  sortWidgetsBySortIndex(out);
  co_return out;
}

Task<void> replaceWidgetsDB(std::vector<Json> widgets) {
  auto uid = co_await getCurrentUid();
  auto now = getUTCTimeStr();
  auto unique = uniqueWidgetsById(widgets);
  auto& db = database();
  auto existing = co_await stmt::select<WidgetTableTable>(db, db.widgetTable.uid.equals(uid));
  std::map<std::string, std::string> ctimes;
  for (const auto& r : existing) ctimes.emplace(r.id, r.ctime);
  co_await replaceAll(uid, std::move(unique), [&](Json& w) {
    auto id = w["id"].get<std::string>();
    auto known = ctimes.find(id);
    return WidgetTableCompanion{.id = id,
                                .uid = uid,
                                .ctime = known != ctimes.end() ? known->second : now,
                                .utime = now,
                                .data = std::move(w)};
  });
}

Task<void> replaceWidgetSyncDataDB(std::vector<Json> widgets) {
  auto uid = co_await getCurrentUid();
  auto now = getUTCTimeStr();
  auto unique = uniqueWidgetsById(widgets);
  co_await replaceAll(uid, std::move(unique), [&](Json& w) {
    auto timeOr = [&](const char* key) {
      return nonEmptyText(w, key) ? w[key].get<std::string>() : now;
    };
    WidgetTableCompanion values{.id = w["id"].get<std::string>(),
                                .uid = uid,
                                .ctime = timeOr("ctime"),
                                .utime = timeOr("utime")};
    w.erase("ctime");
    w.erase("utime");
    values.data = std::move(w);
    return values;
  });
}

Task<void> removeWidgetDB(std::string id) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.widgetTable;
  co_await stmt::deleteWhere<WidgetTableTable>(db, t.id.equals(id) && t.uid.equals(uid));
}

Task<std::vector<SnapshotModel>> queryWidgetSnapshotDB() { return dbq::querySnapshots("widget_table"); }

}  // namespace vellari
