/*
 * Brings widgets in line in three stages that share state and must run in order. Preparation fills
 * the snapshots and the base times by which a widget counts as changed on this device. The second
 * stage lays the target's inserts, updates and deletions over the local list in memory and writes
 * it only if the stored widgets are still as they were read. The third pushes the whole local list
 * with a matching snapshot, unless the second gave up and cleared `applied_`.
 */
#include "services/sync/target/widget.h"

#include "models/page_model.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/time.h"

#include <algorithm>
#include <map>
#include <string>

namespace vellari {

namespace {

// Gives nullptr for a non-object, a missing key or a value that is not text. The pointer leads
// into `object`, so it must not be used after that object is moved or changed.
const std::string* textMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Equal as widget data: the row times left out, whatever the keys' order.
bool sameData(Json a, Json b) {
  for (Json* w : {&a, &b}) {
    if (!w->is_object()) continue;
    w->erase("ctime");
    w->erase("utime");
  }
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// An insertion-ordered map of widgets by id. A widget put again keeps its
// place; one removed and put again takes a new place at the end.
struct WidgetList {
  // Every place given out, in order; a removal leaves its place behind,
  // which no longer counts, rather than closing the gap.
  std::vector<std::string> order;
  // id -> the widget and its place in `order`.
  std::map<std::string, std::pair<Json, std::size_t>> byId;

  void put(const std::string& id, Json widget) {
    auto it = byId.find(id);
    if (it != byId.end()) {
      it->second.first = std::move(widget);
      return;
    }
    byId.emplace(id, std::make_pair(std::move(widget), order.size()));
    order.push_back(id);
  }
  void remove(const std::string& id) { byId.erase(id); }
  const Json* find(const std::string& id) const {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : &it->second.first;
  }
  std::vector<Json> values() const {
    std::vector<Json> out;
    for (std::size_t place = 0; place < order.size(); ++place) {
      auto it = byId.find(order[place]);
      // Only the place recorded in `byId` counts. After put a, put b, remove a, put a, `order` is
      // a, b, a and a's place is 2, so place 0 is skipped and the result is b, a.
      if (it != byId.end() && it->second.second == place) out.push_back(it->second.first);
    }
    return out;
  }
};

}  // namespace

WidgetSync::WidgetSync(EntitySyncContext context, bool remoteManifestNewer)
    : context_(context), remoteManifestNewer_(remoteManifestNewer) {}

Task<void> WidgetSync::sync() { co_await runListSync(*this, "widget"); }

Task<ResolvedOperation> WidgetSync::prepareSyncOperation() {
  ResolvedOperation operations = co_await prepareCollection(context_, SyncCollection::widget, snapshots_);
  baseTimes_ = snapshotTimes(snapshots_.base);
  applied_ = true;
  co_return operations;
}

// When in doubt the widget counts as changed, which protects it from being overwritten or deleted:
// that holds for one without an id, without a base time or without a time of its own.
bool WidgetSync::changedHere(const Json& widget) const {
  const std::string* id = textMember(widget, "id");
  const std::string* utime = textMember(widget, "utime");
  if (!id) return true;
  auto base = baseTimes_.find(*id);
  return base == baseTimes_.end() || !utime || base->second != *utime;
}

Task<void> WidgetSync::applyServerOperationToLocal(ResolvedOperation operations) {
  const SyncOperationModel& apply = operations[1];
  std::vector<Json> serverList = co_await context_.server.getWidgetData();
  co_await journalPulls(context_, SyncCollection::widget, snapshots_, apply);
  WidgetList server;
  for (Json& widget : _mergeWidgetsById(serverList)) {
    // The id is copied first, as the next line moves the widget it lies in. It cannot be null
    // here: _mergeWidgetsById lets through only objects with a text id.
    std::string id = *textMember(widget, "id");
    server.put(id, std::move(widget));
  }
  // Each attempt reads the local list afresh and repeats the merge on it; the target's list, read
  // once above, serves them all.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    std::vector<Json> localList = co_await context_.local.getWidgetSyncData();
    std::vector<SnapshotModel> asRead;
    WidgetList local;
    for (const Json& widget : localList) {
      const std::string* id = textMember(widget, "id");
      if (!id) continue;
      const std::string* utime = textMember(widget, "utime");
      asRead.push_back(SnapshotModel{*id, utime ? *utime : std::string()});
      local.put(*id, widget);
    }
    auto take = [&](const std::string& id) {
      const Json* remote = server.find(id);
      // An id that the operation names but the target's data lacks stops the stage before the
      // local list is replaced.
      if (!remote) {
        throw AppException("sync_remote_payload_err", std::nullopt,
                           Json{{"widgetId", id}, {"cause", "missing remote widget data"}});
      }
      const Json* mine = local.find(id);
      // Without a local change the target's widget is taken whole, so keys it no longer has
      // disappear; the merge below would keep them.
      if (!mine || !changedHere(*mine)) {
        local.put(id, *remote);
        return;
      }
      Json merged = _mergeMapFromServer(*mine, *remote);
      // With local {a:1, b:2} and remote {a:5} the merge is {a:5, b:2}, which differs from the
      // remote and gets a new time. With local {a:1} it equals the remote, whose time it already
      // carries.
      if (!sameData(merged, *remote)) {
        // A merge is a version neither side had: it needs a time of its own.
        const std::string* a = textMember(*mine, "utime");
        const std::string* b = textMember(*remote, "utime");
        std::string utime;
        try {
          utime = utimeAfter(a ? *a : std::string(), b ? *b : std::string());
        } catch (const std::exception&) {
          utime = getUTCTimeStr();
        }
        merged["utime"] = utime;
      }
      local.put(id, std::move(merged));
    };
    for (const SnapshotModel& item : apply.insert) take(item.id);
    for (const SnapshotModel& item : apply.update) take(item.id);
    for (const SnapshotModel& item : apply.delete_) {
      const Json* mine = local.find(item.id);
      if (!mine) continue;
      // A widget changed here outlives the target's deletion and goes back to the target with the
      // list that the next stage pushes.
      if (changedHere(*mine)) {
        loger().info("widget " + item.id + " changed locally; kept although the target deleted it");
        continue;
      }
      local.remove(item.id);
    }
    // `asRead` holds the ids and times this merge was based on. False means the stored widgets
    // differ from them by now, so the merge is dropped and made again rather than written over the
    // newer edit.
    bool written = co_await context_.local.replaceWidgetSyncDataIfUnchanged(local.values(), std::move(asRead));
    if (written) co_return;
  }
  loger().warning("the widgets kept changing during the sync; left for the next run");
  applied_ = false;
}

Task<void> WidgetSync::applyLocalOperationToServer() {
  // Pushing a list that has not taken in the target's changes would overwrite them there, so
  // nothing is pushed and the base stays as it was.
  if (!applied_) co_return;
  std::vector<Json> widgets = co_await context_.local.getWidgetSyncData();
  // The snapshot of exactly the list pushed: a widget edited after this read
  // differs from the base and goes out with the next run.
  SnapshotStateModel snapshot;
  snapshot.version = "1";
  for (const Json& widget : widgets) {
    const std::string* id = textMember(widget, "id");
    const std::string* utime = textMember(widget, "utime");
    if (id) snapshot.snapshots.push_back(SnapshotModel{*id, utime ? *utime : std::string()});
  }
  // The local base comes last: if either save to the target throws, it keeps its old times and the
  // changed widgets still count as changed in the next run.
  co_await context_.server.saveWidgetData(widgets);
  co_await context_.server.saveWidgetSnapshot(snapshot);
  co_await context_.local.saveWidgetSnapshot(snapshot);
}

// Keys that only `local` has survive, so a key missing on the server deletes nothing, while an
// explicit null replaces the value. {s:{x:1, y:2}} under {s:{x:9}} gives {s:{x:9, y:2}}. If
// `server` is not an object, `local` comes back as it is.
Json WidgetSync::_mergeMapFromServer(const Json& local, const Json& server) {
  Json result = local.is_object() ? local : Json::object();
  if (!server.is_object()) return result;
  for (const auto& [key, value] : server.items()) {
    auto mine = result.find(key);
    if (mine != result.end() && mine->is_object() && value.is_object()) {
      Json merged = _mergeMapFromServer(*mine, value);
      *mine = std::move(merged);
    } else {
      result[key] = value;
    }
  }
  return result;
}

std::vector<Json> WidgetSync::_mergeWidgetsById(const std::vector<Json>& serverList) {
  std::vector<Json> merged;
  // Maps an id to its position in `merged`; a position stays right when push_back moves the
  // vector's storage, which a pointer would not.
  std::map<std::string, std::size_t> index;
  for (const Json& widget : serverList) {
    if (!widget.is_object()) continue;
    auto id = widget.find("id");
    if (id == widget.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& key = id->get_ref<const std::string&>();
    auto found = index.find(key);
    if (found == index.end()) {
      index.emplace(key, merged.size());
      merged.push_back(widget);
    } else {
      Json both = _mergeMapFromServer(merged[found->second], widget);
      merged[found->second] = std::move(both);
    }
  }
  return merged;
}

}  // namespace vellari
