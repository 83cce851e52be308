/*
 * Gives a sync run its local side: snapshots, journals and pending marks kept as JSON files below
 * the account's base directory, the page asset files, and the database rows. Work for the bound
 * account passes through account(), which fails once another account is current, before it reaches
 * the queries or the path service. A snapshot counts only for the sync target recorded beside it.
 * Saving a folder, page or widget snapshot makes the database durable, replaces the file and its
 * target record, and last removes the run's journal.
 */
#include "services/sync/core/local/local.h"

#include "runtime/attempt.h"
#include "utils/file.h"
#include "utils/file_unchanged.h"

#include "services/database/commit_count.h"
#include "services/database/database.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/database/widget.h"
#include "services/pathservice/local.h"
#include "services/sync/core/utils/known_texts.h"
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vellari {

namespace fs = std::filesystem;

namespace {

// The record beside the snapshots of which target each was written for,
// keyed by the snapshot's collection.
constexpr const char* kBaseTargetFile = "/snapshots/base_target.json";
// These names key the target record and also form the journal file names, as "pages" gives
// /snapshots/pages_journal.json. A caller of getSyncJournal or saveSyncJournal has to pass the
// same text, or writeSnapshot removes a different file from the one the run wrote.
constexpr const char* kFolderCollection = "folder";
constexpr const char* kPageCollection = "pages";
constexpr const char* kWidgetCollection = "widget";
constexpr const char* kPageAssetCollection = "page_assets";

// Reads errno itself, so it has to be called straight after the failing system call, with nothing
// in between that could change the value.
[[noreturn]] void throwErrno(const char* what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Holds one member per sync target whose manifest is marked pending; clearing the mark erases the
// member, so targets do not disturb each other.
constexpr const char* kManifestPendingFile = "/snapshots/manifest_pending.json";

// Creates the snapshots directory even for a caller that only reads, so a following write of the
// record has a place to go.
Task<std::string> baseTargetPath(std::string base) {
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

Task<bool> snapshotBelongsTo(std::string base, std::string target, std::string collection) {
  std::string path = co_await baseTargetPath(base);
  Json targets = readBaseTargets(path);
  auto it = targets.find(collection);
  // A missing entry and one that is not a string count as foreign, just like another target's
  // name.
  co_return it != targets.end() && it->is_string() && it->get<std::string>() == target;
}

// Called with no target before a snapshot is replaced and with the target
// after it is in place: a crash between the two leaves no entry, so the new
// snapshot reads as foreign (safe), never as the older target's.
Task<void> recordBaseTarget(std::string base, std::optional<std::string> target, std::string collection) {
  std::string path = co_await baseTargetPath(base);
  Json targets = readBaseTargets(path);
  if (target) {
    auto it = targets.find(collection);
    if (it != targets.end() && it->is_string() && it->get<std::string>() == *target) co_return;
    targets[collection] = *target;
  } else {
    // Nothing to clear means nothing to write, so a repeated clearing leaves the file alone.
    if (!targets.contains(collection)) co_return;
    targets.erase(collection);
  }
  writeFileAtomically(path, targets.dump());
}

// Replaces a base file with `text` and records it as written for `target`
// (nothing: for none). A file that holds `text` already stays as it is, and
// so does the record when it names `target` for the collection already: an
// unchanged run writes nothing. Otherwise only the record is written, with
// the entries the steps of a replacement would have left.
Task<void> replaceBaseFile(std::string base, std::string path, const std::string& text, const char* collection,
                           std::optional<std::string> target) {
  // With the record at {"pages":"A"} and target B, the record first becomes {}, then the file is
  // replaced, then the record becomes {"pages":"B"}. With no target the last step finds no entry
  // and the record stays at {}.
  if (!holdsAsWritten(path, text)) {
    co_await recordBaseTarget(base, std::nullopt, collection);
    writeFileAtomically(path, text);
    co_await recordBaseTarget(base, target, collection);
    co_return;
  }
  std::string recordPath = co_await baseTargetPath(base);
  Json targets = readBaseTargets(recordPath);
  auto entry = targets.find(collection);
  const bool listed = entry != targets.end();
  // From here the file already holds the text and only the record can be out of step. It is right
  // when there is neither an entry nor a target, or when the entry names the target.
  if (!listed && !target) co_return;
  if (listed && target && entry->is_string() && entry->get_ref<const std::string&>() == *target) co_return;
  // Json keeps its members in insertion order, so erasing first moves the entry to the end.
  // Clearing and recording it in two steps puts it there too, and the record's text comes out the
  // same either way.
  targets.erase(collection);
  if (target) targets[collection] = *target;
  std::string record = targets.dump();
  if (!holdsAsWritten(recordPath, record)) writeFileAtomically(recordPath, record);
}

// Spells out the same place as getPageAssetsDirPath but creates nothing, so checks and deletions
// do not leave empty directories behind. The two have to change together. The check matters most
// before deletePageAssets, where an id such as ".." would name another directory.
std::string pageAssetsDir(const std::string& base, const std::string& pageId) {
  requireSafePathComponent(pageId, "page id");
  return base + "/pages/" + pageId + "/assets";
}

// Logs a failure of the local sync records and raises it as `code`; an
// account switch during the run passes unchanged.
[[noreturn]] void raiseLocalRecordError(std::exception_ptr error, const std::string& logMessage, const char* code) {
  // Rethrowing is the way to see the type behind an exception_ptr. AppException has to be caught
  // first because its code decides: "sync_target_changed" goes on as the same exception, while
  // other failures are logged with their cause and leave as the given code.
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    if (e.code() == "sync_target_changed") throw;
    loger().error(logMessage + ": " + e.what(), error);
  } catch (const std::exception& e) {
    loger().error(logMessage + ": " + e.what(), error);
  } catch (...) {
    loger().error(logMessage, error);
  }
  throw AppException(code);
}

std::string journalPath(const std::string& base, const std::string& collection) {
  return base + "/snapshots/" + collection + "_journal.json";
}

// The JSON object of a map's entries in the map's order, each value as
// `toJson` makes it. The names are known to differ, so each member is
// appended without the search for an earlier one of its name that setting a
// member by name makes (a scan of the members before it: quadratic over a
// large map); the object, and its text, are the same.
template <class Map, class ToJson>
Json objectOfDistinctNames(const Map& map, ToJson toJson) {
  Json object = Json::object();
  // Container is the vector beneath the ordered object. Its emplace_back makes no lookup and would
  // accept a second member of the same name, so this is only for maps whose keys are unique.
  auto& members = static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
  members.reserve(map.size());
  for (const auto& [name, value] : map) members.emplace_back(name, toJson(value));
  return object;
}

// One cache for the process, shared by the folder, page and widget snapshots and told apart by
// path. A reader asks it with the text just read from disk, so the file is still read each time
// and only the parsing is saved.
KnownTexts<SnapshotStateModel>& knownSnapshots() {
  static KnownTexts<SnapshotStateModel> known;
  return known;
}

KnownTexts<PageAssetSnapshot>& knownAssetSnapshots() {
  static KnownTexts<PageAssetSnapshot> known;
  return known;
}

SnapshotStateModel snapshotOf(std::vector<SnapshotModel> items) {
  SnapshotStateModel state;
  state.snapshots = std::move(items);
  state.version = "1";
  return state;
}

}  // namespace

// Gives the account to work on. An unbound service follows whichever account is current; a bound
// one insists on its own and otherwise fails with "sync_target_changed", with the operation's name
// and "account" in the error data. The methods below call it before touching rows or files, so a
// run that began for one account stops at its next call after a switch instead of writing into the
// other account.
Task<std::string> SyncLocalService::account(const char* operation) {
  std::string current = co_await getCurrentUid();
  if (!uid_) co_return current;
  if (current != *uid_) {
    Json data = Json::object();
    data["operation"] = operation;
    data["changed"] = "account";
    throw AppException("sync_target_changed", std::nullopt, data);
  }
  co_return *uid_;
}

// Only names the directory; a caller that writes below it has to create the levels it needs.
Task<std::string> SyncLocalService::accountBase(const char* operation) {
  std::string uid = co_await account(operation);
  std::string base = co_await localPathService().getBasePath(uid);
  co_return base;
}

// The JSON array keeps the border between the two parts: "a,b" with "c" gives ["a,b","c"], and "a"
// with "b,c" gives ["a","b,c"], where plain joining with a comma would make them equal.
std::string makeSyncBaseTarget(const std::string& channelId, const std::string& origin) {
  return Json::array({channelId, origin}).dump();
}

// --- snapshots ---------------------------------------------------------

Task<SnapshotStateModel> SyncLocalService::getPrevSnapshotByPath(std::string path) {
  try {
    auto text = readFileIfExists(path);
    // No file is the normal state before the first save and gives an empty snapshot. A file that
    // exists but cannot be parsed is an error instead, since treating it as empty would hide the
    // loss of the base.
    if (!text) co_return snapshotOf({});
    if (std::optional<SnapshotStateModel> known = knownSnapshots().valueOf(path, *text)) co_return std::move(*known);
    Json map = parseJsonText(*text);
    if (!map.is_object()) {
      throw std::invalid_argument("the snapshot file does not hold a JSON object: " + path);
    }
    SnapshotStateModel snapshot = SnapshotStateModel::fromMap(map);
    // The text is moved away here, which is possible because parsing is done and nothing after
    // this line needs it.
    knownSnapshots().keep(path, std::move(*text), snapshot, false);
    co_return snapshot;
  } catch (const std::exception& e) {
    loger().error(std::string("get prev snapshot err: ") + e.what(), std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

// With a base target, the record beside the snapshots is asked first, and a snapshot written for
// another target or for none on record is passed over for an empty one. An empty base names no
// rows, so the run cannot take a row for deleted since the last sync. Without a base target the
// file is used as it is.
Task<SnapshotStateModel> SyncLocalService::readPrevSnapshot(std::string path, const char* collection) {
  if (baseTarget_) {
    bool ours = false;
    try {
      std::string base = co_await accountBase("getPrevSnapshot");
      ours = co_await snapshotBelongsTo(base, *baseTarget_, collection);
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

// Declares `path` in the calling method and fills it for the bound account, with the getter's name
// as the operation. The caller has to declare `kind`, the error code for unexpected failures,
// beforehand. AppException is caught first and passes unchanged, so an account switch or a bad
// account id keeps its own code; other exceptions are logged and replaced by `kind`.
#define VELLARI_SNAPSHOT_PATH(getter)                                  \
  std::string path;                                                    \
  try {                                                                \
    std::string uid = co_await account(#getter);                       \
    path = co_await localPathService().getter(uid);                    \
  } catch (const AppException&) {                                     \
    throw;                                                             \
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
  // Outside the try, so that "sync_target_changed" reaches the caller. Inside it, the handler
  // would turn an account switch into a plain snapshot error.
  co_await account("getFolderCurrentSnapshot");
  try {
    std::vector<SnapshotModel> items = co_await queryFolderSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception&) {
    loger().error("get folder current snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<SnapshotStateModel> SyncLocalService::getPageCurrentSnapshot() {
  co_await account("getPageCurrentSnapshot");
  try {
    std::vector<SnapshotModel> items = co_await queryPageSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception& e) {
    loger().error(std::string("get page current snapshot err: ") + e.what(), std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<SnapshotStateModel> SyncLocalService::getWidgetCurrentSnapshot() {
  co_await account("getWidgetCurrentSnapshot");
  try {
    std::vector<SnapshotModel> items = co_await queryWidgetSnapshotDB();
    co_return snapshotOf(std::move(items));
  } catch (const std::exception&) {
    loger().error("get widget current snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

// Saves a folder, page or widget snapshot as the new base of its collection. The steps run in a
// coroutine of their own and attempt() brings back their failure as a value, which
// raiseLocalRecordError then logs and translates. The lambda refers to this method's variables,
// which is sound because it is awaited before the method returns.
Task<void> SyncLocalService::writeSnapshot(std::string path, SnapshotStateModel snapshot, const char* collection,
                                           const char* logMessage) {
  std::optional<std::string> known = knownSnapshots().textOf(path, snapshot);
  std::string text = known ? std::move(*known) : snapshot.toJson();
  auto write = [&]() -> Task<void> {
    // The account is asked for again although the caller already did so for the path, as a switch
    // may have happened while this coroutine waited.
    std::string base = co_await accountBase("saveSnapshot");
    // The base speaks for rows of the database (those the run took from the
    // target, the pushes' times): they reach the disk before it does, so
    // that a power loss never leaves a base naming rows the file lost, which
    // the next run would take for deletions and edits made here.
    co_await database().makeDurable();
    co_await replaceBaseFile(base, path, text, collection, baseTarget_);
    // The base now holds what the run's journal stood in for.
    std::error_code ec;
    // Comes last: if replacing the base fails, the journal is still there for the next run. A
    // journal that does not exist is no error for fs::remove, so only a real failure to delete
    // raises one.
    fs::remove(journalPath(base, collection), ec);
    if (ec) throw fs::filesystem_error("remove sync journal", journalPath(base, collection), ec);
  };
  Attempt<void> outcome = co_await attempt(write);
  if (outcome.ok()) {
    // Kept only after the write succeeded, so a failed save does not enter its text as known. Both
    // values are moved away here.
    knownSnapshots().keep(path, std::move(text), std::move(snapshot), true);
    co_return;
  }
  raiseLocalRecordError(outcome.error(), logMessage, "sync_save_snapshot_err");
}

Task<void> SyncLocalService::saveFolderSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getFolderSnapshotPath)
  co_await writeSnapshot(path, std::move(snapshot), kFolderCollection, "save folder snapshot err");
}

Task<void> SyncLocalService::savePageSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getPageSnapshotPath)
  co_await writeSnapshot(path, std::move(snapshot), kPageCollection, "save page snapshot err");
}

Task<void> SyncLocalService::saveWidgetSnapshot(SnapshotStateModel snapshot) {
  const char* kind = "sync_save_snapshot_err";
  VELLARI_SNAPSHOT_PATH(getWidgetSnapshotPath)
  co_await writeSnapshot(path, std::move(snapshot), kWidgetCollection, "save widget snapshot err");
}

// Gives the asset ids per page as last saved, or nothing when there is no file or it belongs to
// another target. An account switch passes through, and other failures are logged and become
// "sync_get_snapshot_err".
Task<PageAssetSnapshot> SyncLocalService::getPageAssetPrevSnapshot() {
  try {
    std::string uid = co_await account("getPageAssetPrevSnapshot");
    std::string path = co_await localPathService().getPageAssetSnapshotPath(uid);
    if (baseTarget_) {
      std::string base = co_await localPathService().getBasePath(uid);
      bool ours = co_await snapshotBelongsTo(base, *baseTarget_, kPageAssetCollection);
      if (!ours) co_return PageAssetSnapshot{};
    }
    auto text = readFileIfExists(path);
    PageAssetSnapshot result;
    if (!text) co_return result;
    if (std::optional<PageAssetSnapshot> known = knownAssetSnapshots().valueOf(path, *text)) {
      co_return std::move(*known);
    }
    Json map = parseJsonText(*text);
    if (!map.is_object()) {
      throw std::invalid_argument("the page asset snapshot file does not hold a JSON object: " + path);
    }
    for (auto& [pageId, value] : map.items()) {
      // Indexing creates the page's entry before its value is looked at, so a page whose value is
      // not an array stays in the result with an empty list.
      std::vector<std::string>& ids = result[pageId];
      if (!value.is_array()) continue;
      for (const Json& element : value) {
        // Ids that are not strings are taken as their JSON text, so the number 7 becomes "7"
        // instead of failing the whole file.
        ids.push_back(element.is_string() ? element.get<std::string>() : element.dump());
      }
    }
    knownAssetSnapshots().keep(path, std::move(*text), result, false);
    co_return result;
  } catch (const AppException& e) {
    if (e.code() == "sync_target_changed") throw;
    loger().error("get page asset prev snapshot err", std::current_exception());
  } catch (const std::exception&) {
    loger().error("get page asset prev snapshot err", std::current_exception());
  }
  throw AppException("sync_get_snapshot_err");
}

Task<void> SyncLocalService::savePageAssetSnapshot(PageAssetSnapshot snapshot) {
  try {
    std::string uid = co_await account("savePageAssetSnapshot");
    std::string path = co_await localPathService().getPageAssetSnapshotPath(uid);
    std::string base = co_await localPathService().getBasePath(uid);
    // Sorting makes the text depend on which ids a page has and not on the order they were
    // collected in: ["b","a"] and ["a","b"] both save as ["a","b"]. replaceBaseFile can then
    // recognise an unchanged snapshot and leave the file alone.
    for (auto& [pageId, ids] : snapshot) std::sort(ids.begin(), ids.end());
    std::optional<std::string> known = knownAssetSnapshots().textOf(path, snapshot);
    std::string text = known ? std::move(*known)
                             : objectOfDistinctNames(snapshot, [](const std::vector<std::string>& ids) {
                                 return Json(ids);
                               }).dump();
    co_await replaceBaseFile(base, path, text, kPageAssetCollection, baseTarget_);
    knownAssetSnapshots().keep(path, std::move(text), std::move(snapshot), true);
    co_return;
  } catch (const AppException& e) {
    if (e.code() == "sync_target_changed") throw;
    loger().error("save page asset snapshot err", std::current_exception());
  } catch (const std::exception&) {
    loger().error("save page asset snapshot err", std::current_exception());
  }
  throw AppException("sync_save_snapshot_err");
}

// --- page assets ---------------------------------------------------------

Task<bool> SyncLocalService::hasPageAsset(PageModel page, std::string assetId) {
  // Both ids become parts of a path, so they are checked before the account or the disk is asked.
  requireSafePathComponent(page.id, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string base = co_await accountBase("hasPageAsset");
  std::string dir = pageAssetsDir(base, page.id);
  std::error_code ec;
  bool exists = fs::exists(dir + "/" + assetId, ec);
  // A missing file gives false without an error; `ec` is set only when the question could not be
  // answered, and that must not be read as "not there".
  if (ec) throw fs::filesystem_error("cannot check file", dir + "/" + assetId, ec);
  co_return exists;
}

Task<void> SyncLocalService::savePageAsset(std::string assetId, PageModel page,
                                           std::vector<std::uint8_t> bytes) {
  requireSafePathComponent(page.id, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await account("savePageAsset");
  std::string dir = co_await localPathService().getPageAssetsDirPath(uid, page.id);
  // Built from the iterators, the string holds zero bytes like any others, so binary assets keep
  // their full length.
  writeFileAtomically(dir + "/" + assetId, std::string(bytes.begin(), bytes.end()));
}

// Gives the place where savePageAsset would put the asset, for a caller that writes the file
// itself. The directories are created, the file is not. An account switch is reported under the
// operation name savePageAsset.
Task<std::string> SyncLocalService::pageAssetFilePath(std::string assetId, PageModel page) {
  requireSafePathComponent(page.id, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await account("savePageAsset");
  std::string dir = co_await localPathService().getPageAssetsDirPath(uid, page.id);
  co_return dir + "/" + assetId;
}

Task<void> SyncLocalService::deletePageAsset(std::string pageId, std::string assetId) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string base = co_await accountBase("deletePageAsset");
  std::string dir = pageAssetsDir(base, pageId);
  std::string path = dir + "/" + assetId;
  // A file that is already gone counts as deleted, so a repeated or interrupted deletion can
  // simply be run again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("cannot delete file", path);
}

Task<void> SyncLocalService::deletePageAssets(std::string pageId) {
  requireSafePathComponent(pageId, "page id");
  std::string base = co_await accountBase("deletePageAssets");
  std::string dir = pageAssetsDir(base, pageId);
  // Gives no error when the directory does not exist, so a page without assets needs no check
  // beforehand.
  fs::remove_all(dir);
}

// --- records ---------------------------------------------------------------

// Each call checks the account and then enters the query without waiting
// in between, so the query's own reading of the current account sees the
// bound one.
Task<std::vector<PageModel>> SyncLocalService::getPages() {
  co_await account("getPages");
  std::vector<PageModel> pages = co_await queryPagesDB();
  co_return pages;
}

// Reads the pages and keeps the list for one later takePages, so a run that needs them twice reads
// them once. The older list is dropped first, so a failing query leaves nothing kept.
Task<std::shared_ptr<const std::vector<PageModel>>> SyncLocalService::readPages() {
  co_await account("getPages");
  readPages_.reset();
  // Taken before the query starts. If the count is 7 here and 8 afterwards, a commit fell into the
  // reading and the rows may be from before it, so they go to the caller but are not kept.
  const std::uint64_t seen = databaseCommitCount();
  std::vector<PageModel> rows = co_await queryPagesDB();
  auto pages = std::make_shared<const std::vector<PageModel>>(std::move(rows));
  // Kept only when nothing was committed while they were read.
  if (databaseCommitCount() == seen) {
    readPages_ = pages;
    readPagesCommits_ = seen;
  }
  co_return pages;
}

// Hands over the list kept by readPages if no commit has happened since, and reads anew otherwise.
// The list is given up either way, so a second call goes to the database. A reused list is the
// same object readPages returned, which takePageAssetSnapshot relies on to recognise it.
Task<std::shared_ptr<const std::vector<PageModel>>> SyncLocalService::takePages() {
  co_await account("getPages");
  std::shared_ptr<const std::vector<PageModel>> kept = std::move(readPages_);
  readPages_.reset();
  if (kept && readPagesCommits_ == databaseCommitCount()) co_return kept;
  // Frees the outdated rows before the new ones are read, so two full lists are not held at once.
  kept.reset();
  std::vector<PageModel> rows = co_await queryPagesDB();
  co_return std::make_shared<const std::vector<PageModel>>(std::move(rows));
}

// Keeps an asset snapshot together with the very list of pages it belongs to. Holding the pointer
// also keeps the list alive, so its address cannot be reused by a later list and match by
// accident.
void SyncLocalService::keepPageAssetSnapshot(std::shared_ptr<const std::vector<PageModel>> pages,
                                             PageAssetSnapshot snapshot) {
  assetSnapshotRows_ = std::move(pages);
  assetSnapshot_ = std::move(snapshot);
}

// Gives the kept snapshot only for the same list object, not for an equal one, as comparing
// pointers is enough to know the rows are those it was kept with. Whatever the answer, the
// snapshot and its rows are forgotten.
std::optional<PageAssetSnapshot> SyncLocalService::takePageAssetSnapshot(
    const std::shared_ptr<const std::vector<PageModel>>& pages) {
  std::optional<PageAssetSnapshot> kept = std::move(assetSnapshot_);
  // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
  // explicitly.
  assetSnapshot_.reset();
  const bool same = pages && assetSnapshotRows_ == pages;
  assetSnapshotRows_.reset();
  if (!same) return std::nullopt;
  return kept;
}

// For callers that know the page exists: a missing row is an exception here, while findPage gives
// an empty optional for it.
Task<PageModel> SyncLocalService::getPage(std::string id) {
  co_await account("getPage");
  std::vector<PageModel> pages = co_await queryPagesDB(id);
  if (pages.empty()) throw std::runtime_error("Bad state: No element");
  co_return std::move(pages.front());
}

Task<std::optional<PageModel>> SyncLocalService::findPage(std::string id) {
  co_await account("findPage");
  std::vector<PageModel> pages = co_await queryPagesDB(id);
  if (pages.empty()) co_return std::nullopt;
  co_return std::move(pages.front());
}

Task<void> SyncLocalService::insertPage(PageModel page) {
  std::string uid = co_await account("insertPage");
  // A bound service writes the page under its own account, whatever uid the model came with, for
  // instance from the sync target. An unbound one leaves the model's uid as given.
  if (uid_) page.uid = uid;
  co_await insertPageDB(std::move(page));
}

Task<void> SyncLocalService::updatePage(PageModel page) {
  co_await account("updatePage");
  co_await replacePageDB(std::move(page));
}

Task<void> SyncLocalService::deletePage(std::string id) {
  co_await account("deletePage");
  co_await deletePageDB(std::move(id));
}

Task<std::vector<FolderModel>> SyncLocalService::getFolders() {
  co_await account("getFolders");
  std::vector<FolderModel> folders = co_await queryFolderDB();
  co_return folders;
}

// Throws when there is no such folder; findFolder is the variant for callers that can go on
// without it.
Task<FolderModel> SyncLocalService::getFolder(std::string id) {
  co_await account("getFolder");
  std::vector<FolderModel> folders = co_await queryFolderDB(id);
  if (folders.empty()) throw std::runtime_error("Bad state: No element");
  co_return std::move(folders.front());
}

Task<std::optional<FolderModel>> SyncLocalService::findFolder(std::string id) {
  co_await account("findFolder");
  std::vector<FolderModel> folders = co_await queryFolderDB(id);
  if (folders.empty()) co_return std::nullopt;
  co_return std::move(folders.front());
}

Task<void> SyncLocalService::inserFolder(FolderModel folder) {
  co_await account("inserFolder");
  co_await inserFolderDB(std::move(folder));
}

Task<void> SyncLocalService::updateFolder(FolderModel folder) {
  co_await account("updateFolder");
  co_await replaceFolderDB(std::move(folder));
}

Task<void> SyncLocalService::deleteFolder(std::string id) {
  co_await account("deleteFolder");
  co_await deleteFolderDB(std::move(id));
}

Task<void> SyncLocalService::clearPagesFolder(std::string id) {
  co_await account("clearPagesFolder");
  co_await clearPagesFolderDB(std::move(id));
}

Task<std::vector<Json>> SyncLocalService::getWidgetSyncData() {
  co_await account("getWidgetSyncData");
  std::vector<Json> widgets = co_await queryWidgetSyncDataDB();
  co_return widgets;
}

Task<void> SyncLocalService::replaceWidgetSyncData(std::vector<Json> widgets) {
  co_await account("replaceWidgetSyncData");
  co_await replaceWidgetSyncDataDB(std::move(widgets));
}

// The bound account's uid is put into the page as in insertPage. False tells the caller that the
// row was not written, so the result has to be looked at before the page is counted as updated.
Task<bool> SyncLocalService::updatePageIfUnchanged(PageModel page, std::optional<std::string> expectedUtime) {
  std::string uid = co_await account("updatePageIfUnchanged");
  if (uid_) page.uid = uid;
  bool written = co_await replacePageIfUnchangedDB(std::move(page), std::move(expectedUtime));
  co_return written;
}

Task<bool> SyncLocalService::updateFolderIfUnchanged(FolderModel folder, std::optional<std::string> expectedUtime) {
  co_await account("updateFolderIfUnchanged");
  bool written = co_await replaceFolderIfUnchangedDB(std::move(folder), std::move(expectedUtime));
  co_return written;
}

// Needs the snapshot the caller based its merge on. On false the stored widgets are as they were,
// and the caller has to read them again before another try.
Task<bool> SyncLocalService::replaceWidgetSyncDataIfUnchanged(std::vector<Json> widgets,
                                                              std::vector<SnapshotModel> expected) {
  co_await account("replaceWidgetSyncDataIfUnchanged");
  bool written = co_await replaceWidgetSyncDataIfUnchangedDB(std::move(widgets), std::move(expected));
  co_return written;
}

Task<void> SyncLocalService::savePageContentSnapshot(std::string id, Json content) {
  co_await account("savePageContentSnapshot");
  co_await updatePageContentSnapshotDB(std::move(id), std::move(content));
}

Task<void> SyncLocalService::savePageContentSnapshots(std::vector<PageContentSnapshot> snapshots) {
  co_await account("savePageContentSnapshots");
  co_await updatePageContentSnapshotsDB(std::move(snapshots));
}

Task<void> SyncLocalService::deletePageRows(std::vector<std::string> ids) {
  co_await account("deletePageRows");
  co_await deletePageRowsDB(std::move(ids));
}

Task<void> SyncLocalService::deleteFolderRows(std::vector<std::string> ids) {
  co_await account("deleteFolderRows");
  co_await deleteFolderRowsDB(std::move(ids));
}

// Changes only the parent: the update carries the id and the parent "root", and its other fields
// stay as PageUpdate creates them.
Task<void> SyncLocalService::movePageToTopLevel(std::string id) {
  co_await account("movePageToTopLevel");
  PageUpdate update;
  update.id = std::move(id);
  update.pid = "root";
  co_await updatePageDB(std::move(update));
}

Task<void> SyncLocalService::moveFolderToTopLevel(std::string id) {
  co_await account("moveFolderToTopLevel");
  co_await updateFolderDB(std::move(id), std::nullopt, true, std::nullopt, std::nullopt);
}

// --- journal --------------------------------------------------------------------

void SyncJournal::add(const SyncJournal& other) {
  // For an id in both journals the time from `other` wins, so {a: 1} with {a: 2, b: 3} added gives
  // {a: 2, b: 3}. The order of adding therefore matters for `pulled`, while `written` is a plain
  // union.
  for (const auto& [id, utime] : other.pulled) pulled.insert_or_assign(id, utime);
  written.insert(other.written.begin(), other.written.end());
}

// Reads what an earlier run noted before it could save its base. The journal comes back empty when
// the service has no base target, when there is no file and when the file was written for another
// target. A file that cannot be read or parsed fails with "sync_get_snapshot_err".
Task<SyncJournal> SyncLocalService::getSyncJournal(std::string collection) {
  SyncJournal journal;
  if (!baseTarget_) co_return journal;
  auto read = [&]() -> Task<SyncJournal> {
    std::string base = co_await accountBase("getSyncJournal");
    auto text = readFileIfExists(journalPath(base, collection));
    if (!text) co_return journal;
    Json record = parseJsonText(*text);
    // A record without "target" yields null here, which equals no target text, so it is passed
    // over like a foreign one.
    if (!record.is_object() || record.value("target", Json()) != Json(*baseTarget_)) co_return journal;
    // Held in a variable because items() only refers to the object; a temporary would be gone
    // before the loop body ran.
    const Json pulled = record.value("pulled", Json::object());
    for (const auto& [id, utime] : pulled.items()) {
      if (utime.is_string()) journal.pulled.emplace(id, utime.get<std::string>());
    }
    const Json written = record.value("written", Json::array());
    for (const Json& id : written) {
      if (id.is_string()) journal.written.insert(id.get<std::string>());
    }
    co_return journal;
  };
  Attempt<SyncJournal> outcome = co_await attempt(read);
  if (outcome.ok()) co_return std::move(outcome).value();
  raiseLocalRecordError(outcome.error(), "get sync journal err", "sync_get_snapshot_err");
}

// Writes the whole journal of the collection over the previous one, so the caller has to pass all
// entries gathered so far and not just the new ones. Without a base target nothing is written,
// matching getSyncJournal, which then reads nothing. writeSnapshot removes the file once the base
// is saved.
Task<void> SyncLocalService::saveSyncJournal(std::string collection, SyncJournal journal) {
  if (!baseTarget_) co_return;
  auto write = [&]() -> Task<void> {
    std::string base = co_await accountBase("saveSyncJournal");
    co_await localPathService().ensureDirExists(base + "/snapshots");
    Json pulled = objectOfDistinctNames(journal.pulled, [](std::string utime) { return Json(std::move(utime)); });
    Json written = Json::array();
    for (const std::string& id : journal.written) written.push_back(id);
    Json record = Json::object();
    // Stored with the entries, so that a run for a different target does not take them for its
    // own.
    record["target"] = *baseTarget_;
    record["pulled"] = std::move(pulled);
    record["written"] = std::move(written);
    writeFileAtomically(journalPath(base, collection), record.dump());
  };
  Attempt<void> outcome = co_await attempt(write);
  if (outcome.ok()) co_return;
  raiseLocalRecordError(outcome.error(), "save sync journal err", "sync_save_snapshot_err");
}

// --- manifest bookkeeping ------------------------------------------------------

Task<bool> SyncLocalService::isManifestPending() {
  if (!baseTarget_) co_return false;
  std::string base = co_await accountBase("isManifestPending");
  Json record = readBaseTargets(base + kManifestPendingFile);
  auto it = record.find(*baseTarget_);
  // The mark counts only when it is the JSON value true, the one setManifestPending writes.
  co_return it != record.end() && *it == Json(true);
}

Task<void> SyncLocalService::setManifestPending(bool pending) {
  if (!baseTarget_) co_return;
  std::string base = co_await accountBase("setManifestPending");
  co_await localPathService().ensureDirExists(base + "/snapshots");
  std::string path = base + kManifestPendingFile;
  Json record = readBaseTargets(path);
  // The mark already stands as asked, so the file is not written again.
  if (pending == record.contains(*baseTarget_)) co_return;
  if (pending) {
    record[*baseTarget_] = true;
  } else {
    record.erase(*baseTarget_);
  }
  writeFileAtomically(path, record.dump());
}

// --- base directory ----------------------------------------------------------

Task<void> SyncLocalService::deleteBaseDir() {
  // Takes the current account as it is now, without comparing it with the bound one.
  std::string uid = co_await getCurrentUid();
  co_await deleteBaseDirByUid(uid);
}

// Removes the whole directory at once if possible. If that fails, the entries are removed one by
// one with their errors ignored, and a last attempt at the whole either clears the rest or throws,
// so the caller learns of anything left behind. getBasePath refuses an empty or dotted uid first,
// which would otherwise name the directory of all accounts.
Task<void> SyncLocalService::deleteBaseDirByUid(std::string uid) {
  std::string base = co_await localPathService().getBasePath(uid);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link at this place still counts as
  // present and is removed; remove_all deletes a link, not what it points to.
  if (!fs::exists(fs::symlink_status(base, ec))) co_return;
  try {
    fs::remove_all(base);
    co_return;
  } catch (const fs::filesystem_error&) {
    loger().error("delete base dir failed", std::current_exception());
  }
  // One stubborn entry should not keep the rest of the account's files.
  std::error_code listError;
  // The listing reports its errors through listError and simply stops on one, leaving the verdict
  // to the final remove_all.
  for (fs::directory_iterator it(base, listError), end; !listError && it != end; it.increment(listError)) {
    std::error_code entryError;
    fs::remove_all(it->path(), entryError);
  }
  fs::remove_all(base);
}

}  // namespace vellari
