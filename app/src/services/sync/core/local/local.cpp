#include "services/sync/core/local/local.h"

#include "utils/file.h"

#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/database/widget.h"
#include "services/pathservice/local.h"
#include "utils/exception.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vellari {

namespace fs = std::filesystem;

namespace {

// The record beside the snapshots of which target each was written for,
// keyed by the snapshot's collection.
constexpr const char* kBaseTargetFile = "/snapshots/base_target.json";
constexpr const char* kFolderCollection = "folder";
constexpr const char* kPageCollection = "pages";
constexpr const char* kWidgetCollection = "widget";
constexpr const char* kPageAssetCollection = "page_assets";

[[noreturn]] void throwErrno(const char* what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

Task<std::string> currentBase() {
  std::string uid = co_await getCurrentUid();
  std::string base = co_await localPathService().getBasePath(uid);
  co_return base;
}

Task<std::string> baseTargetPath() {
  std::string base = co_await currentBase();
  co_await localPathService().ensureDirExists(base + "/snapshots");
  co_return base + kBaseTargetFile;
}

// An unreadable record counts as none: every snapshot then reads as foreign,
// which costs a run without deletions and nothing else.
Json readBaseTargets(const std::string& path) {
  try {
    auto text = readFileIfExists(path);
    if (!text) return Json::object();
    Json parsed = parseJsonText(*text);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception& e) {
    loger().warning(std::string("unreadable sync base target record: ") + e.what());
  }
  return Json::object();
}

Task<bool> snapshotBelongsTo(std::string target, std::string collection) {
  std::string path = co_await baseTargetPath();
  Json targets = readBaseTargets(path);
  auto it = targets.find(collection);
  co_return it != targets.end() && it->is_string() && it->get<std::string>() == target;
}

// Called after the snapshot itself is in place: a crash between the two
// leaves the record naming the older target, which reads the new snapshot as
// foreign (safe), never the reverse.
Task<void> recordBaseTarget(std::optional<std::string> target, std::string collection) {
  std::string path = co_await baseTargetPath();
  Json targets = readBaseTargets(path);
  if (target) {
    auto it = targets.find(collection);
    if (it != targets.end() && it->is_string() && it->get<std::string>() == *target) co_return;
    targets[collection] = *target;
  } else {
    if (!targets.contains(collection)) co_return;
    targets.erase(collection);
  }
  writeFileAtomically(path, targets.dump());
}

Task<std::string> pageAssetsDir(std::string pageId) {
  requireSafePathComponent(pageId, "page id");
  std::string base = co_await currentBase();
  co_return base + "/pages/" + pageId + "/assets";
}

SnapshotStateModel snapshotOf(std::vector<SnapshotModel> items) {
  SnapshotStateModel state;
  state.snapshots = std::move(items);
  state.version = "1";
  return state;
}

}  // namespace

std::string makeSyncBaseTarget(const std::string& channelId, const std::string& origin) {
  return Json::array({channelId, origin}).dump();
}

// --- snapshots ---------------------------------------------------------

Task<SnapshotStateModel> SyncLocalService::getPrevSnapshotByPath(std::string path) {
  try {
    auto text = readFileIfExists(path);
    if (!text) co_return snapshotOf({});
    Json map = parseJsonText(*text);
    if (!map.is_object()) {
      throw std::invalid_argument("the snapshot file does not hold a JSON object: " + path);
    }
    co_return SnapshotStateModel::fromMap(map);
  } catch (const std::exception& e) {
    loger().error(std::string("get prev snapshot err: ") + e.what(), std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<SnapshotStateModel> SyncLocalService::readPrevSnapshot(std::string path, const char* collection) {
  if (baseTarget_) {
    bool ours = false;
    try {
      ours = co_await snapshotBelongsTo(*baseTarget_, collection);
    } catch (const std::exception& e) {
      loger().error(std::string("get prev snapshot err: ") + e.what(), std::current_exception());
      throw AppException("sync_get_snapshot_err");
    }
    if (!ours) {
      loger().info(std::string("the local ") + collection +
                   " snapshot was not written for this sync target; starting from an empty base");
      co_return snapshotOf({});
    }
  }
  SnapshotStateModel snapshot = co_await getPrevSnapshotByPath(path);
  co_return snapshot;
}

#define VELLARI_SNAPSHOT_PATH(getter)                                  \
  std::string path;                                                    \
  try {                                                                \
    std::string uid = co_await getCurrentUid();                        \
    path = co_await localPathService().getter(uid);                    \
  } catch (const std::exception& e) {                                  \
    loger().error(std::string("snapshot path err: ") + e.what(),       \
                  std::current_exception());                           \
    throw AppException(kind);                                          \
  }

Task<SnapshotStateModel> SyncLocalService::getFolderPrevSnapshot() {
  const char* kind = "sync_get_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getFolderSnapshotPath)
  SnapshotStateModel s = co_await readPrevSnapshot(path, kFolderCollection);
  co_return s;
}

Task<SnapshotStateModel> SyncLocalService::getPagePrevSnapshot() {
  const char* kind = "sync_get_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getPageSnapshotPath)
  SnapshotStateModel s = co_await readPrevSnapshot(path, kPageCollection);
  co_return s;
}

Task<SnapshotStateModel> SyncLocalService::getWidgetPrevSnapshot() {
  const char* kind = "sync_get_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getWidgetSnapshotPath)
  SnapshotStateModel s = co_await readPrevSnapshot(path, kWidgetCollection);
  co_return s;
}

Task<SnapshotStateModel> SyncLocalService::getFolderCurrentSnapshot() {
  try {
    std::vector<SnapshotModel> items = co_await queryFolderSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception&) {
    loger().error("get folder current snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<SnapshotStateModel> SyncLocalService::getPageCurrentSnapshot() {
  try {
    std::vector<SnapshotModel> items = co_await queryPageSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception& e) {
    loger().error(std::string("get page current snapshot err: ") + e.what(), std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<SnapshotStateModel> SyncLocalService::getWidgetCurrentSnapshot() {
  try {
    std::vector<SnapshotModel> items = co_await queryWidgetSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception&) {
    loger().error("get widget current snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<void> SyncLocalService::writeSnapshot(std::string path, std::string text, const char* collection,
                                           const char* logMessage) {
  try {
    writeFileAtomically(path, text);
    co_await recordBaseTarget(baseTarget_, collection);
    co_return;
  } catch (const std::exception& e) {
    loger().error(std::string(logMessage) + ": " + e.what(), std::current_exception());
  }
  throw AppException("sync_save_snapshot_err");
}

Task<void> SyncLocalService::saveFolderSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getFolderSnapshotPath)
  co_await writeSnapshot(path, snapshot.toJson(), kFolderCollection, "save folder snapshot err");
}

Task<void> SyncLocalService::savePageSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getPageSnapshotPath)
  co_await writeSnapshot(path, snapshot.toJson(), kPageCollection, "save page snapshot err");
}

Task<void> SyncLocalService::saveWidgetSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getWidgetSnapshotPath)
  co_await writeSnapshot(path, snapshot.toJson(), kWidgetCollection, "save widget snapshot err");
}

Task<PageAssetSnapshot> SyncLocalService::getPageAssetPrevSnapshot() {
  try {
    std::string uid = co_await getCurrentUid();
    std::string path = co_await localPathService().getPageAssetSnapshotPath(uid);
    if (baseTarget_) {
      bool ours = co_await snapshotBelongsTo(*baseTarget_, kPageAssetCollection);
      if (!ours) co_return PageAssetSnapshot{};
    }
    auto text = readFileIfExists(path);
    PageAssetSnapshot result;
    if (!text) co_return result;
    Json map = parseJsonText(*text);
    if (!map.is_object()) {
      throw std::invalid_argument("the page asset snapshot file does not hold a JSON object: " + path);
    }
    for (auto& [pageId, value] : map.items()) {
      std::vector<std::string>& ids = result[pageId];
      if (!value.is_array()) continue;
      for (const Json& element : value) {
        ids.push_back(element.is_string() ? element.get<std::string>() : element.dump());
      }
    }
    co_return result;
  } catch (const std::exception&) {
    loger().error("get page asset prev snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<void> SyncLocalService::savePageAssetSnapshot(PageAssetSnapshot snapshot) {
  try {
    std::string uid = co_await getCurrentUid();
    std::string path = co_await localPathService().getPageAssetSnapshotPath(uid);
    Json map = Json::object();
    for (auto& [pageId, ids] : snapshot) {
      std::vector<std::string> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      map[pageId] = sorted;
    }
    writeFileAtomically(path, map.dump());
    co_await recordBaseTarget(baseTarget_, kPageAssetCollection);
    co_return;
  } catch (const std::exception&) {
    loger().error("save page asset snapshot err", std::current_exception());
  }
  throw AppException("sync_save_snapshot_err");
}

// --- page assets ---------------------------------------------------------

Task<bool> SyncLocalService::hasPageAsset(PageModel page, std::string assetId) {
  requireSafePathComponent(page.id, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string dir = co_await pageAssetsDir(page.id);
  std::error_code ec;
  bool exists = fs::exists(dir + "/" + assetId, ec);
  if (ec) throw fs::filesystem_error("cannot check file", dir + "/" + assetId, ec);
  co_return exists;
}

Task<void> SyncLocalService::savePageAsset(std::string assetId, PageModel page,
                                           std::vector<std::uint8_t> bytes) {
  requireSafePathComponent(page.id, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await getCurrentUid();
  std::string dir = co_await localPathService().getPageAssetsDirPath(uid, page.id);
  writeFileAtomically(dir + "/" + assetId, std::string(bytes.begin(), bytes.end()));
}

Task<void> SyncLocalService::deletePageAsset(std::string pageId, std::string assetId) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string dir = co_await pageAssetsDir(pageId);
  std::string path = dir + "/" + assetId;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("cannot delete file", path);
}

Task<void> SyncLocalService::deletePageAssets(std::string pageId) {
  std::string dir = co_await pageAssetsDir(pageId);
  fs::remove_all(dir);
}

// --- records ---------------------------------------------------------------

Task<std::vector<PageModel>> SyncLocalService::getPages() {
  std::vector<PageModel> pages = co_await queryPagesDB();
  co_return pages;
}

Task<PageModel> SyncLocalService::getPage(std::string id) {
  std::vector<PageModel> pages = co_await queryPagesDB(id);
  if (pages.empty()) throw std::runtime_error("Bad state: No element");
  co_return std::move(pages.front());
}

Task<void> SyncLocalService::insertPage(PageModel page) { co_await insertPageDB(std::move(page)); }
Task<void> SyncLocalService::updatePage(PageModel page) { co_await replacePageDB(std::move(page)); }
Task<void> SyncLocalService::deletePage(std::string id) { co_await deletePageDB(std::move(id)); }

Task<std::vector<FolderModel>> SyncLocalService::getFolders() {
  std::vector<FolderModel> folders = co_await queryFolderDB();
  co_return folders;
}

Task<FolderModel> SyncLocalService::getFolder(std::string id) {
  std::vector<FolderModel> folders = co_await queryFolderDB(id);
  if (folders.empty()) throw std::runtime_error("Bad state: No element");
  co_return std::move(folders.front());
}

Task<void> SyncLocalService::inserFolder(FolderModel folder) { co_await inserFolderDB(std::move(folder)); }
Task<void> SyncLocalService::updateFolder(FolderModel folder) { co_await replaceFolderDB(std::move(folder)); }
Task<void> SyncLocalService::deleteFolder(std::string id) { co_await deleteFolderDB(std::move(id)); }
Task<void> SyncLocalService::clearPagesFolder(std::string id) { co_await clearPagesFolderDB(std::move(id)); }

Task<std::vector<Json>> SyncLocalService::getWidgetSyncData() {
  std::vector<Json> widgets = co_await queryWidgetSyncDataDB();
  co_return widgets;
}

Task<void> SyncLocalService::replaceWidgetSyncData(std::vector<Json> widgets) {
  co_await replaceWidgetSyncDataDB(std::move(widgets));
}

// --- base directory ----------------------------------------------------------

Task<void> SyncLocalService::deleteBaseDir() {
  std::string uid = co_await getCurrentUid();
  co_await deleteBaseDirByUid(uid);
}

Task<void> SyncLocalService::deleteBaseDirByUid(std::string uid) {
  std::string base = co_await localPathService().getBasePath(uid);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(base, ec))) co_return;
  try {
    fs::remove_all(base);
    co_return;
  } catch (const fs::filesystem_error&) {
    loger().error("delete base dir failed", std::current_exception());
  }
  // One stubborn entry should not keep the rest of the account's files.
  std::error_code listError;
  for (fs::directory_iterator it(base, listError), end; !listError && it != end; it.increment(listError)) {
    std::error_code entryError;
    fs::remove_all(it->path(), entryError);
  }
  fs::remove_all(base);
}

}  // namespace vellari
