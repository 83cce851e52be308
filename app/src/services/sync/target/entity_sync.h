// What the three entity syncs of one run (folders, pages, widgets) share:
// the run's two sides and what the run knows of the target before they start.
#pragma once

#include "models/snapshot_model.h"

#include <optional>
#include <string>

namespace vellari {

class SyncLocalService;
class SyncServerService;

struct EntitySyncContext {
  SyncLocalService& local;
  SyncServerService& server;
  // Whether the target held a manifest when the run started. When it did,
  // every snapshot file must be there too: one that reads as missing is an
  // error, not an empty collection.
  bool targetHasManifest = false;
};

}  // namespace vellari
