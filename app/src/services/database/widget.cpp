/*
 * Reads and writes the current account's widgets, where a write replaces the whole set: the list
 * is reduced to one widget per id, then the old rows are deleted and the new ones inserted in one
 * transaction. The writers differ in how a row gets its times: by comparing with the stored
 * widget, or from the times the widget carries. For syncing, the times travel inside the widget
 * object; in the table they have their own columns.
 */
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

// Writes `widgets` as the account's whole widget set.
template <class RowOf>
Task<void> writeAll(DbContext& tx, const std::string& uid, std::vector<Json>& widgets, RowOf& rowOf) {
  // An empty list leaves the account without widgets. Callers pass a list that went through
  // uniqueWidgetsById, so that each element is an object with a non-empty text id, as rowOf
  // expects. rowOf may move from the element, so the list is spent afterwards.
  const auto& t = database().widgetTable;
  co_await stmt::deleteWhere<WidgetTableTable>(tx, t.uid.equals(uid));
  auto manager = AppDatabaseManager(tx).widgetTable();
  for (auto& w : widgets) {
    WidgetTableCompanion values = rowOf(w);
    co_await manager.create(std::move(values));
  }
}

// The same, in one transaction.
template <class RowOf>
Task<void> replaceAll(std::string uid, std::vector<Json> widgets, RowOf rowOf) {
  // The captures refer to this coroutine's own parameters, which stay alive because the
  // transaction is awaited here.
  co_await database().transaction<void>([&](DbContext& tx) -> Task<void> {
    co_await writeAll(tx, uid, widgets, rowOf);
  });
}

// Equal as JSON values, whatever the order of the objects' keys.
bool sameData(const Json& a, const Json& b) {
  // The round trip through text rebuilds both as nlohmann::json, which keeps object keys sorted:
  // {"a":1,"b":2} equals {"b":2,"a":1}. The order of array elements still counts.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The row of a widget object that carries its times in "ctime" and "utime".
struct SyncRowOf {
  std::string uid;
  // The time for a widget whose ctime or utime is missing, empty or not a text.
  std::string now;
  WidgetTableCompanion operator()(Json& w) const {
    auto timeOr = [&](const char* key) {
      return nonEmptyText(w, key) ? w[key].get<std::string>() : now;
    };
    WidgetTableCompanion values{.id = w["id"].get<std::string>(),
                                .uid = uid,
                                .ctime = timeOr("ctime"),
                                .utime = timeOr("utime")};
    // The times are read above before they are taken out here, so that the stored map does not
    // repeat the columns. The id stays in the map.
    w.erase("ctime");
    w.erase("utime");
    values.data = std::move(w);
    return values;
  }
};

}  // namespace

// Drops whatever is not an object with a non-empty text id. For a repeated id the last copy wins
// but takes the place of the first: a1, b, a2 gives a2, b.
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
    // With a number on one side only, that side comes first; with none on either side the two are
    // equal and keep their order. Indexes 2, none, 1 become 1, 2, none.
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
    // The column values overwrite any keys of the same name in the map.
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
  // Points into `existing`, which must stay unchanged until the replacement has finished.
  std::map<std::string, const WidgetTableData*> stored;
  for (const auto& r : existing) stored.emplace(r.id, &r);
  co_await replaceAll(uid, std::move(unique), [&](Json& w) {
    auto id = w["id"].get<std::string>();
    auto known = stored.find(id);
    // Only a widget whose data changed is newer: an unchanged one keeps its
    // time, so that saving the dashboard does not make every widget win
    // over another device's edit.
    bool unchanged = known != stored.end() && sameData(known->second->data, w);
    // A new widget gets now for both times; a changed one keeps its ctime and gets now as utime;
    // an unchanged one keeps both. The comparison has to come before w is moved into the row.
    return WidgetTableCompanion{.id = id,
                                .uid = uid,
                                .ctime = known != stored.end() ? known->second->ctime : now,
                                .utime = unchanged ? known->second->utime : now,
                                .data = std::move(w)};
  });
}

Task<void> replaceWidgetSyncDataDB(std::vector<Json> widgets) {
  auto uid = co_await getCurrentUid();
  auto now = getUTCTimeStr();
  auto unique = uniqueWidgetsById(widgets);
  SyncRowOf rowOf{uid, now};
  co_await replaceAll(uid, std::move(unique), rowOf);
}

Task<bool> replaceWidgetSyncDataIfUnchangedDB(std::vector<Json> widgets, std::vector<SnapshotModel> expected) {
  auto uid = co_await getCurrentUid();
  auto unique = uniqueWidgetsById(widgets);
  SyncRowOf rowOf{uid, getUTCTimeStr()};
  std::map<std::string, std::string> wanted;
  // The expected state as id to utime, the same form in which the stored rows are gathered below.
  for (const auto& item : expected) wanted[item.id] = item.utime;
  std::function<Task<bool>(DbContext&)> action = [&](DbContext& tx) -> Task<bool> {
    const auto& t = database().widgetTable;
    // Read through tx, so that the check and the write belong to the same transaction.
    auto rows = co_await stmt::select<WidgetTableTable>(tx, t.uid.equals(uid));
    std::map<std::string, std::string> stored;
    for (const auto& r : rows) stored[r.id] = r.utime;
    // The maps must match in full: an added, removed or re-timed widget gives false and nothing is
    // written. Stored a and b against an expected a alone is a mismatch, while two empty maps
    // match.
    if (stored != wanted) co_return false;
    co_await writeAll(tx, uid, unique, rowOf);
    co_return true;
  };
  bool written = co_await database().transaction<bool>(std::move(action));
  co_return written;
}

Task<void> removeWidgetDB(std::string id) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.widgetTable;
  // Matching the account as well leaves another account's widget with this id alone; an id without
  // a row deletes nothing and is no error.
  co_await stmt::deleteWhere<WidgetTableTable>(db, t.id.equals(id) && t.uid.equals(uid));
}

Task<std::vector<SnapshotModel>> queryWidgetSnapshotDB() { return dbq::querySnapshots("widget_table"); }

}  // namespace vellari
