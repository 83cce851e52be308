// The widget queries: the only code that reads and writes widget_table; every
// routine is scoped to the current account.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <string>
#include <vector>

namespace vellari {

struct SnapshotModel;

// The current account's widget objects as stored, by sortIndex (numbers by
// value; widgets without a numeric sortIndex after them, in stored order).
Task<std::vector<Json>> queryWidgetsDB();
// As queryWidgetsDB, each a copy with "ctime" and "utime" set to the row's.
Task<std::vector<Json>> queryWidgetSyncDataDB();
// Makes the current account's widgets exactly `widgets` (one per id), keeping
// the ctime of ids already stored, and their utime too when the stored object
// is equal (key order aside); one transaction.
Task<void> replaceWidgetsDB(std::vector<Json> widgets);
// As replaceWidgetsDB with the times taken from each object's "ctime" and
// "utime" (now when not a non-empty text); the stored objects lose them.
Task<void> replaceWidgetSyncDataDB(std::vector<Json> widgets);
// As replaceWidgetSyncDataDB, but only while the account's rows are still
// exactly `expected` (the same ids with the same update times); checked and
// written in one transaction. False, with nothing written, otherwise.
Task<bool> replaceWidgetSyncDataIfUnchangedDB(std::vector<Json> widgets, std::vector<SnapshotModel> expected);
Task<void> removeWidgetDB(std::string id);
// (id, utime) of the current account's widgets, in table order.
Task<std::vector<SnapshotModel>> queryWidgetSnapshotDB();

// The objects with a non-empty text "id", one per id: a later object replaces
// an earlier one's content at the earlier one's position.
std::vector<Json> uniqueWidgetsById(const std::vector<Json>& widgets);
// The stable order of queryWidgetsDB.
void sortWidgetsBySortIndex(std::vector<Json>& widgets);

}  // namespace vellari
