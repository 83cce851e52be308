#include "services/sync/target/page.h"

#include "runtime/attempt.h"
#include "runtime/bounded_tasks.h"
#include "services/pathservice/base.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/removal.h"
#include "utils/exception.h"
#include "utils/log.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vellari {

namespace {

// Pages whose files and records travel to the target at the same time: the
// waits of one page's requests overlap with the others' (as file copy tools
// do with a handful of transfers), without flooding a small server.
constexpr std::size_t kPagesInFlight = 4;

// The pushed contents recorded in one commit at most: one commit for the
// pages of a usual run (a commit per page synced the disk four times a page),
// with the contents held meanwhile bounded.
constexpr std::size_t kContentSnapshotsPerCommit = 1000;

std::vector<PageAssetModel> assetsOfContent(const std::optional<Json>& content) {
  if (!content) return {};
  PageModel holder;
  holder.content = *content;
  return holder.extractAssetsFromContent();
}

// Whether two copies of a page hold the same page: all but the update time
// and the content as last synchronised.
bool samePage(PageModel a, const PageModel& b) {
  a.utime = b.utime;
  a.content_snapshot = b.content_snapshot;
  return a == b;
}

void logSkippedId(const std::string& what, const std::string& id) {
  loger().error("skip " + what + " whose id is not a valid file name: \"" + id + "\"");
}

}  // namespace

PageSync::PageSync(EntitySyncContext context) : context_(context) {}

Task<void> PageSync::sync() {
  std::optional<ResolvedOperation> operations;
  std::vector<SyncStage> stages;
  stages.emplace_back("prepare", [this, &operations]() -> Task<void> {
    ResolvedOperation prepared = co_await prepareSyncOperation();
    operations = std::move(prepared);
  });
  stages.emplace_back("applyServerOperationToLocal",
                      [this, &operations]() { return applyServerOperationToLocal(*operations); });
  stages.emplace_back("downloadMissingLocalAssets",
                      [this, &operations]() { return _downloadMissingLocalAssets(*operations); });
  stages.emplace_back("applyLocalOperationToServer",
                      [this, &operations]() { return applyLocalOperationToServer(*operations); });
  co_await runSyncStages("page", std::move(stages));
}

Task<ResolvedOperation> PageSync::prepareSyncOperation() {
  ResolvedOperation operations = co_await prepareCollection(context_, SyncCollection::page, snapshots_);
  baseTimes_ = snapshotTimes(snapshots_.base);
  baseEdits_ = SnapshotEdits(snapshots_.base);
  targetEdits_ = SnapshotEdits(snapshots_.server ? *snapshots_.server : SnapshotStateModel{});
  skipped_.clear();
  unconfirmedFiles_.clear();
  merged_.clear();
  extraPushes_.clear();
  extraDeletes_.clear();
  pushedContents_.clear();
  co_return operations;
}

bool PageSync::changedHere(const PageModel& page) const {
  auto base = baseTimes_.find(page.id);
  return base == baseTimes_.end() || base->second != page.utime;
}

Task<PageModel> PageSync::readServerPage(const std::string& id) {
  std::optional<Json> data = co_await context_.server.getPageData(id);
  if (!data) {
    throw AppException("sync_remote_payload_err", std::nullopt,
                       Json{{"pageId", id}, {"cause", "missing remote page data"}});
  }
  co_return PageModel::fromMap(*data);
}

// --- apply ---------------------------------------------------------------------

Task<void> PageSync::applyServerOperationToLocal(ResolvedOperation operations) {
  const SyncOperationModel& apply = operations[1];
  co_await journalPulls(context_, SyncCollection::page, snapshots_, apply);
  for (const SnapshotModel& item : apply.insert) co_await takeServerPage(item.id);
  // Updates before deletions: a page the target moved out of a deleted page
  // is in its new place before its old parent goes.
  for (const SnapshotModel& item : apply.update) co_await takeServerPage(item.id);
  std::vector<std::string> deleted;
  for (const SnapshotModel& item : apply.delete_) deleted.push_back(item.id);
  co_await applyDeletions(std::move(deleted));
}

Task<void> PageSync::takeServerPage(std::string id) {
  if (!isSafePathComponent(id)) {
    logSkippedId("remote page", id);
    skipped_.insert(id);
    co_return;
  }
  PageModel remote = co_await readServerPage(id);
  if (remote.id != id) {
    loger().error("skip remote page whose record names another id pageId=" + id);
    skipped_.insert(id);
    co_return;
  }
  // The content the target holds is the base of the next merge.
  remote.content_snapshot = remote.content;
  const std::vector<PageAssetModel> remoteAssets = remote.extractAssetsFromContent();
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    std::optional<PageModel> mine = co_await context_.local.findPage(id);
    if (!mine) {
      co_await _downloadRemoteAssets(remote, remoteAssets);
      bool written = co_await context_.local.updatePageIfUnchanged(remote, std::nullopt);
      if (written) {
        baseEdits_.set(id, remote.utime);
        co_return;
      }
      continue;
    }
    const std::vector<PageAssetModel> localAssets = mine->extractAssetsFromContent();
    if (!changedHere(*mine)) {
      // Changed only on the target: its page as it is.
      AssetsOperation assets = getAssetsOperation(localAssets, remoteAssets);
      co_await _downloadRemoteAssets(remote, assets[0]);
      bool written = co_await context_.local.updatePageIfUnchanged(remote, mine->utime);
      if (!written) continue;
      for (const PageAssetModel& asset : assets[1]) {
        if (isSafePathComponent(asset.id)) co_await context_.local.deletePageAsset(id, asset.id);
      }
      baseEdits_.set(id, remote.utime);
      co_return;
    }
    // Changed on both sides (also: both created the id, or an edit made
    // while this run waited for the target).
    PageModel merged;
    bool refused = false;
    try {
      merged = mine->mergerFromServer(remote);
    } catch (const AppException& e) {
      // Content the merge cannot take (nested too deep, for one): this page
      // stays as it is here and on the target; every other page syncs. The
      // report names the page.
      Json data = e.data() && e.data()->is_object() ? *e.data() : Json::object();
      data["pageId"] = id;
      loger().error("page merge refused pageId=" + id + ", both copies kept",
                    std::make_exception_ptr(AppException(e.code(), e.message(), std::move(data))));
      refused = true;
    } catch (const std::exception& e) {
      loger().error("page merge refused pageId=" + id + ", both copies kept: " + e.what(),
                    std::current_exception());
      refused = true;
    }
    if (refused) {
      skipped_.insert(id);
      co_return;
    }
    if (samePage(merged, remote)) {
      // Nothing of this device's copy is missing from the target's: the
      // target's page as it is, under its own time, not a new version.
      merged = remote;
    } else if (samePage(merged, *mine)) {
      // The target adds nothing: this device's version, under its time.
      merged.utime = mine->utime;
    }
    // Until the push writes the merged record, the target holds its own
    // content: that stays the base of the next merge, and the push uploads
    // the files the merge added and deletes those it dropped after the record.
    merged.content_snapshot = remote.content;
    AssetsOperation assets = getAssetsOperation(localAssets, merged.extractAssetsFromContent());
    co_await _downloadRemoteAssets(merged, assets[0]);
    bool written = co_await context_.local.updatePageIfUnchanged(merged, mine->utime);
    if (!written) continue;
    for (const PageAssetModel& asset : assets[1]) {
      if (isSafePathComponent(asset.id)) co_await context_.local.deletePageAsset(id, asset.id);
    }
    if (merged.utime == remote.utime) {
      baseEdits_.set(id, remote.utime);
      co_return;
    }
    merged_.insert(id);
    extraPushes_.add(id);
    co_return;
  }
  loger().warning("page " + id + " kept changing during the sync; left for the next run");
  skipped_.insert(id);
}

Task<void> PageSync::applyDeletions(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  std::vector<PageModel> pages = co_await context_.local.getPages();
  std::unordered_map<std::string_view, const PageModel*> pagesById;
  pagesById.reserve(pages.size());
  for (const PageModel& p : pages) pagesById.emplace(p.id, &p);
  std::set<std::string> deleted;
  for (const std::string& id : ids) {
    if (!isSafePathComponent(id)) {
      logSkippedId("remote page deletion", id);
      skipped_.insert(id);
      continue;
    }
    auto page = pagesById.find(id);
    if (page == pagesById.end()) {
      baseEdits_.remove(id);
    } else if (!changedHere(*page->second)) {
      deleted.insert(id);
    } else {
      // Edited here while this run waited: the edit wins over the deletion.
      loger().info("page " + id + " changed locally; kept although the target deleted it");
    }
  }
  if (deleted.empty()) co_return;
  std::vector<TreeRow> rows;
  for (const PageModel& p : pages) rows.push_back(TreeRow{p.id, p.pid, p.utime});
  RemovalPlan plan = planRemoteDeletion({}, rows, baseTimes_, {}, deleted);
  for (const std::string& pageId : plan.pages) {
    try {
      co_await context_.local.deletePageAssets(pageId);
    } catch (const std::exception&) {
      loger().error("delete local page assets failed pageId=" + pageId, std::current_exception());
    }
  }
  co_await context_.local.deletePageRows(plan.pages);
  for (const std::string& pageId : plan.pages) {
    if (deleted.count(pageId)) {
      baseEdits_.remove(pageId);
    } else {
      // Below a deleted page and unchanged here: the deleting device deleted
      // it too; its deletion goes out with this run.
      extraDeletes_.push_back(pageId);
    }
  }
  for (const std::string& pageId : plan.pagesToTop) {
    co_await context_.local.movePageToTopLevel(pageId);
    extraPushes_.add(pageId);
  }
}

Task<void> PageSync::_downloadRemoteAssets(const PageModel& page, const std::vector<PageAssetModel>& assets) {
  for (const PageAssetModel& asset : assets) {
    if (!isSafePathComponent(asset.id)) {
      logSkippedId("page asset of page " + page.id, asset.id);
      continue;
    }
    std::string target = co_await context_.local.pageAssetFilePath(asset.id, page);
    bool found = co_await context_.server.downloadPageAsset(page.id, asset.id, target);
    if (!found) {
      // The page's text still arrives; its files stay owed until the target
      // holds them.
      leaveUnsynced(page.id, "sync_remote_asset_missing",
                    "page asset missing on the target pageId=" + page.id + " assetId=" + asset.id);
      continue;
    }
  }
}

void PageSync::leaveUnsynced(const std::string& pageId, const char* code, const std::string& cause) {
  loger().error(cause + ", the page stays out of line until a later run");
  unconfirmedFiles_.insert(pageId);
  if (context_.unsynced) context_.unsynced->push_back(UnsyncedPage{pageId, code, cause});
}

Task<bool> PageSync::_saveRemoteAssets(const PageModel& page, const std::vector<PageAssetModel>& assets) {
  bool allKept = true;
  for (const PageAssetModel& asset : assets) {
    if (!isSafePathComponent(asset.id)) {
      logSkippedId("page asset of page " + page.id, asset.id);
      continue;
    }
    bool present = co_await context_.local.hasPageAsset(page, asset.id);
    if (!present) {
      loger().error("skip uploading missing local page asset pageId=" + page.id + " assetId=" + asset.id);
      continue;
    }
    bool kept = co_await context_.server.savePageAsset(page.id, asset.id);
    if (!kept) {
      allKept = false;
      leaveUnsynced(page.id, "sync_asset_upload_unconfirmed",
                    "the target does not hold the uploaded page asset as sent pageId=" + page.id +
                        " assetId=" + asset.id);
    }
  }
  co_return allKept;
}

// --- downloads of pushed pages ----------------------------------------------------

Task<void> PageSync::_downloadMissingLocalAssets(ResolvedOperation operations) {
  std::set<std::string> inserted;
  for (const SnapshotModel& item : operations[0].insert) inserted.insert(item.id);
  if (inserted.empty()) co_return;
  std::vector<PageModel> pages = co_await context_.local.getPages();
  for (const PageModel& page : pages) {
    if (!inserted.count(page.id)) continue;
    for (const PageAssetModel& asset : page.extractAssetsFromContent()) {
      auto download = [&]() -> Task<void> {
        bool present = co_await context_.local.hasPageAsset(page, asset.id);
        if (present) co_return;
        std::string target = co_await context_.local.pageAssetFilePath(asset.id, page);
        bool found = co_await context_.server.downloadPageAsset(page.id, asset.id, target);
        if (!found) {
          loger().error("page asset missing locally and remotely " +
                        mapToDisplayString(Json{{"pageId", page.id}, {"assetId", asset.id}}));
        }
      };
      Attempt<void> downloaded = co_await attempt(download);
      if (!downloaded.ok()) {
        loger().error("download missing local page asset failed pageId=" + page.id + " assetId=" + asset.id,
                      downloaded.error());
      }
    }
  }
}

// --- push ----------------------------------------------------------------------------

Task<void> PageSync::applyLocalOperationToServer(ResolvedOperation operations) {
  const SyncOperationModel& push = operations[0];
  // The lists keep the operation's order (and any id it repeats); the sets
  // beside them answer whether an id is in a list.
  std::vector<std::string> deletes;
  std::unordered_set<std::string> deleteIds;
  auto addDelete = [&](const std::string& id) {
    deletes.push_back(id);
    deleteIds.insert(id);
  };
  for (const SnapshotModel& item : push.delete_) addDelete(item.id);
  for (const std::string& id : extraDeletes_) {
    if (!deleteIds.count(id)) addDelete(id);
  }
  std::vector<std::string> inserts;
  std::unordered_set<std::string> pushedIds;
  for (const SnapshotModel& item : push.insert) {
    inserts.push_back(item.id);
    pushedIds.insert(item.id);
  }
  std::vector<std::string> updates;
  for (const SnapshotModel& item : push.update) {
    updates.push_back(item.id);
    pushedIds.insert(item.id);
  }
  for (const std::string& id : extraPushes_.list()) {
    if (pushedIds.insert(id).second) updates.push_back(id);
  }
  // Files an earlier run wrote or was deleting on the target while no
  // snapshot there came to list them: nobody else knows of them, and this
  // device has no such page (any more). They go with the other deletions.
  const std::map<std::string, std::string> listed =
      snapshotTimes(snapshots_.server ? *snapshots_.server : SnapshotStateModel{});
  for (const std::string& id : snapshots_.journal.written) {
    if (listed.count(id) || deleteIds.count(id) || pushedIds.count(id)) continue;
    if (skipped_.count(id) || !isSafePathComponent(id)) continue;
    std::optional<PageModel> here = co_await context_.local.findPage(id);
    if (!here) addDelete(id);
  }
  // Noted before the first write, so that a run cut short is finished by the
  // next one whatever the target's snapshot then says.
  SyncJournal writes;
  writes.written.insert(deletes.begin(), deletes.end());
  writes.written.insert(inserts.begin(), inserts.end());
  writes.written.insert(updates.begin(), updates.end());
  std::size_t known = snapshots_.journal.written.size();
  snapshots_.journal.add(writes);
  if (snapshots_.journal.written.size() != known) {
    const std::string journalName = collectionName(SyncCollection::page);
    co_await context_.local.saveSyncJournal(journalName, snapshots_.journal);
  }
  for (const std::string& id : deletes) {
    if (skipped_.count(id)) continue;
    if (!isSafePathComponent(id)) {
      logSkippedId("page deletion", id);
      continue;
    }
    std::optional<PageModel> back = co_await context_.local.findPage(id);
    if (back) continue;  // created again while this run waited
    co_await context_.server.deletePageAssets(id);
    co_await context_.server.deletePageData(id);
    baseEdits_.remove(id);
    targetEdits_.remove(id);
  }
  std::vector<std::pair<std::string, bool>> pushes;
  for (const std::string& id : inserts) pushes.emplace_back(id, true);
  for (const std::string& id : updates) pushes.emplace_back(id, false);
  co_await pushPages(std::move(pushes));

  // The rows the run read before it began when nothing was written since.
  std::shared_ptr<const std::vector<PageModel>> pages = co_await context_.local.takePages();
  std::optional<PageAssetSnapshot> kept = context_.local.takePageAssetSnapshot(pages);
  PageAssetSnapshot assetSnapshot = kept ? std::move(*kept) : _buildPageAssetSnapshot(*pages);
  co_await _reconcileUnchangedLocalAssets(operations, *pages, assetSnapshot);
  for (const std::string& id : unconfirmedFiles_) assetSnapshot.erase(id);
  co_await context_.server.savePageSnapshot(targetEdits_.result());
  co_await context_.local.savePageSnapshot(baseEdits_.result());
  co_await context_.local.savePageAssetSnapshot(std::move(assetSnapshot));
}

Task<void> PageSync::pushPages(std::vector<std::pair<std::string, bool>> pushes) {
  std::vector<std::optional<std::string>> written(pushes.size());
  // One page at a time until one reached the target: that one creates the
  // folders every page shares, which a server may refuse to create twice at
  // the same moment (Apache answers the second MKCOL with 403).
  std::size_t first = 0;
  while (first < pushes.size()) {
    std::optional<std::string> utime = co_await pushPage(pushes[first].first, pushes[first].second);
    written[first++] = utime;
    if (utime) break;
  }
  auto pushOne = [this, &pushes, &written, first](std::size_t i) -> Task<void> {
    std::optional<std::string> utime = co_await pushPage(pushes[first + i].first, pushes[first + i].second);
    written[first + i] = std::move(utime);
  };
  std::exception_ptr failure;
  try {
    co_await forEachBounded(pushes.size() - first, kPagesInFlight, pushOne);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The pages that did reach the target are recorded all the same.
    try {
      co_await recordPushedContents();
    } catch (...) {
      loger().error("recording the pushed pages' contents failed", std::current_exception());
    }
    std::rethrow_exception(failure);
  }
  co_await recordPushedContents();
  // In the order of the operation, whatever order the pushes finished in.
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (!written[i]) continue;
    baseEdits_.set(pushes[i].first, *written[i]);
    targetEdits_.set(pushes[i].first, *written[i]);
  }
}

Task<std::optional<std::string>> PageSync::pushPage(std::string id, bool insert) {
  if (skipped_.count(id)) co_return std::nullopt;
  if (!isSafePathComponent(id)) {
    logSkippedId("local page", id);
    co_return std::nullopt;
  }
  std::optional<PageModel> page = co_await context_.local.findPage(id);
  if (!page) co_return std::nullopt;  // deleted while this run waited: the next run pushes that
  const std::vector<PageAssetModel> assets = page->extractAssetsFromContent();
  // What the target holds for the page: the content as last synchronised
  // (for a new page, nothing unless a merge found the target's copy).
  const bool held = !insert || merged_.count(id);
  const std::vector<PageAssetModel> heldAssets = held ? assetsOfContent(page->content_snapshot) : std::vector<PageAssetModel>{};
  AssetsOperation change = getAssetsOperation(heldAssets, assets);
  const std::vector<PageAssetModel>& toSend = insert ? assets : change[0];
  bool filesKept = co_await _saveRemoteAssets(*page, toSend);
  if (!filesKept) {
    // Other devices would take the short file as the page's: the record
    // waits, and the next run sends the page and its files again.
    loger().error("page record held back until its files reach the target intact pageId=" + id);
    skipped_.insert(id);
    co_return std::nullopt;
  }
  co_await context_.server.savePageData(*page);
  // Only now that the record no longer references them.
  for (const PageAssetModel& asset : change[1]) {
    if (!isSafePathComponent(asset.id)) continue;
    co_await context_.server.deletePageAsset(id, asset.id);
  }
  // Only now that the record and its files are on the target; written in
  // a batch with the others (pushPages).
  pushedContents_.push_back(PageContentSnapshot{id, std::move(page->content)});
  if (pushedContents_.size() >= kContentSnapshotsPerCommit) co_await recordPushedContents();
  co_return page->utime;
}

Task<void> PageSync::recordPushedContents() {
  std::vector<PageContentSnapshot> batch;
  batch.swap(pushedContents_);
  if (batch.empty()) co_return;
  co_await context_.local.savePageContentSnapshots(std::move(batch));
}

Task<void> PageSync::_reconcileUnchangedLocalAssets(const ResolvedOperation& operations,
                                                    const std::vector<PageModel>& pages,
                                                    const PageAssetSnapshot& current) {
  std::set<std::string> touched(skipped_.begin(), skipped_.end());
  for (const SyncOperationModel& operation : operations) {
    for (const auto* list : {&operation.insert, &operation.update, &operation.delete_}) {
      for (const SnapshotModel& item : *list) touched.insert(item.id);
    }
  }
  touched.insert(extraPushes_.list().begin(), extraPushes_.list().end());
  touched.insert(extraDeletes_.begin(), extraDeletes_.end());
  PageAssetSnapshot previous = co_await context_.local.getPageAssetPrevSnapshot();
  for (const PageModel& page : pages) {
    if (touched.count(page.id)) continue;
    auto cur = current.find(page.id);
    if (cur == current.end() || cur->second.empty()) continue;
    auto prev = previous.find(page.id);
    if (prev != previous.end() && _sameAssetIds(prev->second, cur->second)) continue;
    // Files the page references and this device lacks: fetched when the
    // target has them by now (a file it lacked when the page arrived).
    std::vector<PageAssetModel> present;
    std::vector<PageAssetModel> absent;
    const std::vector<PageAssetModel> assets = page.extractAssetsFromContent();
    for (const PageAssetModel& asset : assets) {
      if (!isSafePathComponent(asset.id)) continue;
      bool here = co_await context_.local.hasPageAsset(page, asset.id);
      (here ? present : absent).push_back(asset);
    }
    co_await _downloadRemoteAssets(page, absent);
    co_await _saveRemoteAssets(page, present);
  }
}

bool PageSync::_sameAssetIds(const std::vector<std::string>& ids, const std::vector<std::string>& sortedIds) {
  if (ids.size() != sortedIds.size()) return false;
  // The lists as written are sorted already: no copy to sort then.
  if (std::is_sorted(ids.begin(), ids.end())) return ids == sortedIds;
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  return sorted == sortedIds;
}

PageAssetSnapshot PageSync::_buildPageAssetSnapshot(const std::vector<PageModel>& pages) {
  PageAssetSnapshot snapshot;
  for (const PageModel& page : pages) {
    std::vector<std::string> ids = page.extractAssetIdsFromContent();
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    snapshot[page.id] = std::move(ids);
  }
  return snapshot;
}

}  // namespace vellari
