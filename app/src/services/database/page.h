// The page queries: the only code that reads and writes page_table. Every
// routine works on the pages of the current account (getCurrentUid, read at
// the start of each call). Database errors reach the caller unchanged.
#pragma once

#include "models/page_model.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
};
// Maps with id, pid, uid, title, title_icon, type, pined, ctime, utime;
// newest utime first.
Task<std::vector<Json>> queryLitePagesDB(LitePagesQuery query);
// All of the current account's pages in that form. (No default argument: a
// braced default inside a co_await expression miscompiles with gcc 12.)
Task<std::vector<Json>> queryLitePagesDB();

// The light page list without a map for each row: the texts of a row lie
// side by side in blocks that never move, so a view of one stays valid while
// the list grows and after it moves (it cannot be copied). A reader that
// needs a few fields of every row and whole maps of only a few takes these.
class LitePageList {
 public:
  LitePageList() = default;
  LitePageList(LitePageList&&) noexcept = default;
  LitePageList& operator=(LitePageList&&) noexcept = default;
  LitePageList(const LitePageList&) = delete;
  LitePageList& operator=(const LitePageList&) = delete;

  // The texts of a row, in this order.
  enum Field : std::size_t { id, pid, uid, title, titleIcon, type, ctime, utime, fieldCount };
  std::size_t size() const { return rows_.size(); }
  std::string_view text(std::size_t row, Field f) const;
  bool hasPid(std::size_t row) const { return rows_[row].hasPid; }
  bool pined(std::size_t row) const { return rows_[row].pined; }
  // title and title_icon when they are not texts (text() is then empty).
  const Json* nonText(std::size_t row, Field f) const;
  // The map queryLitePagesDB gives for the row.
  Json map(std::size_t row) const;

  // Building, row by row: each text of the row in Field order (a null pid as
  // an empty text with hasPid false), then endRow.
  void addText(std::string_view text);
  void addValue(Json value);  // title or title_icon: a text, or any other value
  void endRow(bool hasPid, bool pined);

 private:
  struct Row {
    const char* at;
    std::uint32_t end[fieldCount];  // where each text ends, from `at`
    std::uint32_t nonText[2];       // title, title_icon in nonText_, or kText
    bool hasPid, pined;
  };
  static constexpr std::uint32_t kText = 0xffffffffu;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockUsed_ = 0, blockSize_ = 0;
  std::string pending_;
  std::uint32_t pendingEnd_[fieldCount] = {};
  std::uint32_t pendingNonText_[2] = {kText, kText};
  std::size_t pendingFields_ = 0;
  std::vector<Json> nonText_;
  std::vector<Row> rows_;
};
// The rows queryLitePagesDB(query) gives, in its order and with its
// failures, kept as a LitePageList. `onRow`, when set, is called on the
// database worker with the list and each row's index as the row joins.
Task<LitePageList> queryLitePageListDB(LitePagesQuery query,
                                       std::function<void(const LitePageList&, std::size_t)> onRow);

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
