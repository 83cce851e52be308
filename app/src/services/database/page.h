// The page queries: the only code that reads and writes page_table. Every
// routine works on the pages of the current account (getCurrentUid, read at
// the start of each call). Database errors reach the caller unchanged.
#pragma once

#include "models/page_model.h"
#include "runtime/task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

struct SnapshotModel;

// The current account's pages (only the one with `pageId` when given), in
// ascending utime.
Task<std::vector<PageModel>> queryPagesDB(std::optional<std::string> pageId = std::nullopt);

struct LitePagesQuery {
  // Trimmed and lower-cased; matched in text_content, else in the title.
  std::string keyword;
  // Ignored when absent or empty.
  std::optional<std::vector<std::string>> pageTypes;
  // Parents to match; absent or empty means any. "root" also matches the top
  // level (a null parent).
  std::optional<std::vector<std::string>> folderIds;
  std::optional<std::chrono::system_clock::time_point> startDate;
  std::optional<std::chrono::system_clock::time_point> endDate;
  // When set, called on the database worker with each row of the list as it
  // is made, in the list's order. The row's strings keep their place in the
  // list that is handed back.
  std::function<void(const Json& row)> onRow;
};
// Maps with id, pid, uid, title, title_icon, type, pined, ctime, utime;
// newest utime first.
Task<std::vector<Json>> queryLitePagesDB(LitePagesQuery query);
// All of the current account's pages in that form. (No default argument: a
// braced default inside a co_await expression miscompiles with gcc 12.)
Task<std::vector<Json>> queryLitePagesDB();

struct PageUpdate {
  std::string id;
  // Null means keep; a pid of "root" is stored as the top level (null).
  std::optional<Json> content;
  std::optional<std::string> pid;
  std::optional<bool> pined;
  std::optional<std::string> text_content;
};
// The updated page (utime now), or nullopt when the current account has no
// page with that id.
Task<std::optional<PageModel>> updatePageDB(PageUpdate update);

// Inserts the page with the uid it carries or, on an existing id, overwrites
// every column of that row. Fails with AppException("page_id_conflict") and
// changes nothing when the existing row belongs to another account.
Task<void> insertPageDB(PageModel page);
// As insertPageDB, with the current account id stored as uid.
Task<void> replacePageDB(PageModel page);
// Deletes the page and every page below it. Not an error when there is none.
Task<void> deletePageDB(std::string pageId);

// As replacePageDB (the current account id stored as uid), but only while
// the account's row with the page's id still carries the update time
// `expectedUtime` (nullopt: while there is no such row); checked and written
// in one transaction. False, with nothing written, when the row changed.
Task<bool> replacePageIfUnchangedDB(PageModel page, std::optional<std::string> expectedUtime);
// Sets only the content_snapshot of the current account's page `id` (its
// update time stays); nothing happens when there is no such page.
Task<void> updatePageContentSnapshotDB(std::string id, Json contentSnapshot);
// The content a storage target holds for a page, to be recorded as the
// page's content_snapshot.
struct PageContentSnapshot {
  std::string id;
  Json content;
};
// As updatePageContentSnapshotDB for each of `snapshots`, all in one
// transaction: every one of them is recorded or, on a failure, none.
Task<void> updatePageContentSnapshotsDB(std::vector<PageContentSnapshot> snapshots);
// Deletes exactly these pages of the current account, none below them.
Task<void> deletePageRowsDB(std::vector<std::string> ids);
// (id, utime) of the current account's pages, in table order.
Task<std::vector<SnapshotModel>> queryPageSnapshotDB();
// Pages whose text_content contains one of `keywords` (literally, ASCII case
// ignored), among `pageIds` when any, of `type` when not empty, under `pids`
// when any ("root" for the top level); newest utime first.
Task<std::vector<PageModel>> queryPagesByPidsAndPageIdsDB(
    std::vector<std::string> keywords, std::optional<std::vector<std::string>> pageIds,
    std::string type, std::optional<std::vector<std::string>> pids);

// The bound form of a date-time: UTC "YYYY-MM-DD HH:MM:SS.mmm" then the
// microseconds when not zero, then "Z".
std::string dateTimeBoundText(std::chrono::system_clock::time_point t);

}  // namespace vellari
