/*
 * Reads and writes page rows, and builds two forms of a light page list that leaves out the page
 * bodies. liteStatement turns a query into SQL, readLiteRow decodes one row of it, and a sink
 * stores the fields: MapSink as JSON maps, ListSink in the packed LitePageList. Both forms are
 * decoded inside a job on the database worker. Full-row upserts go through upsertPage, which
 * refuses an id owned by another account. Where a write depends on the stored update time or
 * fields, the read and the write share one transaction.
 */
#include "models/snapshot_model.h"
#include "services/database/page.h"

#include "services/database/query_support.h"
#include "utils/exception.h"
#include "utils/shared_perf.h"
#include "utils/text.h"
#include "utils/time.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <sqlite3.h>

namespace vellari {

namespace {

// content.titleConfig.<key> as stored, or "" when titleConfig is not an
// object or the member is missing or null.
Json titleMember(const Json& content, const char* key) {
  auto tc = content.find("titleConfig");
  if (tc == content.end() || !tc->is_object()) return "";
  auto v = tc->find(key);
  if (v == tc->end() || v->is_null()) return "";
  return *v;
}

// A title that is not a string is searched in its JSON form, so a stored number 42 is found by the
// keyword "42".
std::string asText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Inserts or overwrites `page` as one upsert that never touches another
// account's row.
Task<void> upsertPage(DbContext& ctx, PageModel page) {
  auto& db = database();
  // Positional values: the order here must follow the fields of PageTableData.
  PageTableData row{page.id,   page.pid,           page.uid,    page.ctime,
                    page.utime, page.pined,         page.type,   page.text_content,
                    page.content, page.content_snapshot, page.external};
  auto values = TableOps<PageTableTable>::toCompanion(row);
  auto excluded = db.pageTable.createAlias("excluded");
  auto changed = co_await stmt::insertOnConflictUpdate<PageTableTable>(
      ctx, std::move(values), db.pageTable.uid.equalsExp(excluded.uid));
  // An insert or an overwrite of a row with the same uid counts as a change, so zero means the id
  // is taken by another account. Thrown inside a transaction, this also rolls back the caller's
  // work.
  if (changed == 0) {
    throw AppException("page_id_conflict",
                       "page " + page.id + " belongs to another account and was not changed");
  }
}

}  // namespace

// Writes a time as the text that utime is compared with in SQL. The comparison is one of strings,
// which is why the year needs a fixed width and the fraction has at least three digits.
std::string dateTimeBoundText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto rem = micros % 1000000;
  // Division rounds toward zero, so times before 1970 with a fraction need a borrow: -1
  // microsecond gives secs 0 and rem -1, which become secs -1 and rem 999999.
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  std::string text = formatUTCTime(system_clock::time_point(seconds(secs)));
  // Years below 1000 are padded to four digits in this form.
  auto dash = text.find('-');
  // A year written as "999" has its dash at position 3, so one zero is inserted and it becomes
  // "0999".
  if (dash != std::string::npos && dash < 4) text.insert(0, 4 - dash, '0');
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(rem / 1000));
  text += frac;
  // Microseconds are added only when they are not zero: a rem of 120000 ends in ".120Z", a rem of
  // 120450 in ".120450Z".
  if (rem % 1000) {
    std::snprintf(frac, sizeof frac, "%03d", static_cast<int>(rem % 1000));
    text += frac;
  }
  return text + "Z";
}

Task<std::vector<PageModel>> queryPagesDB(std::optional<std::string> pageId) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  SqlExpr where = t.uid.equals(uid);
  if (pageId) where = std::move(where) && t.id.equals(*pageId);
  // The id is the table's key: one row at most, so nothing to sort (SQLite
  // would copy the whole row, content included, through its sorter).
  std::vector<OrderingTerm> order;
  if (!pageId) order.push_back(t.utime.asc());
  const stmt::DecodeOn decodeOn = pageId ? stmt::DecodeOn::caller : stmt::DecodeOn::worker;
  auto rows = co_await stmt::select<PageTableTable>(db, std::move(where), std::move(order), decodeOn);
  std::vector<PageModel> pages;
  pages.reserve(rows.size());
  for (auto& r : rows) pages.push_back(dbq::pageFromRow(std::move(r)));
  co_return pages;
}

namespace {

// The light list's statement for the current account: its SQL, arguments
// and lower-cased keyword.
struct LiteStatement {
  std::string sql;
  std::vector<SqlValue> args;
  std::string keyword;
};

// An absent filter and an empty one mean the same: no condition. The account condition is always
// there, and the others narrow it further.
LiteStatement liteStatement(const LitePagesQuery& query, const std::string& uid) {
  auto& db = database();
  const auto& t = db.pageTable;
  LiteStatement out;
  out.keyword = lowerText(trimText(query.keyword));
  std::vector<SqlExpr> conds{t.uid.equals(uid)};
  if (query.pageTypes && !query.pageTypes->empty()) conds.push_back(t.type.isIn(*query.pageTypes));
  if (query.folderIds && !query.folderIds->empty()) {
    SqlExpr inFolders = t.pid.isIn(*query.folderIds);
    // Top-level pages are stored in two ways: updatePageDB writes a null parent,
    // clearPagesFolderDB writes "root". Asking for "root" therefore has to match both, the text
    // through the list and null through the extra condition.
    bool root = std::find(query.folderIds->begin(), query.folderIds->end(), dbq::kRootParent) !=
                query.folderIds->end();
    conds.push_back(root ? std::move(inFolders) || t.pid.isNull() : std::move(inFolders));
  }
  if (query.startDate) conds.push_back(t.utime.isBiggerOrEqualValue(dateTimeBoundText(*query.startDate)));
  if (query.endDate) conds.push_back(t.utime.isSmallerOrEqualValue(dateTimeBoundText(*query.endDate)));
  SqlExpr where = allOf(std::move(conds));
  // Only the small columns go through the sort: page_title_holder reads
  // content's titleConfig out of its JSON text (and hands back a content
  // that is no JSON object whole, to fail as reading the map would), and for
  // a keyword SQLite tests text_content, so the sorter never holds whole
  // pages.
  out.sql =
      "SELECT \"id\", \"pid\", \"type\", \"pined\", \"uid\", \"ctime\", \"utime\", "
      "page_title_holder(\"content\")";
  // This adds column 8, which exists only with a keyword. readLiteRow must not read it otherwise.
  if (!out.keyword.empty()) out.sql += ", contains_nocase(\"text_content\", ?)";
  out.sql += " FROM \"page_table\" WHERE " + where.sql + " ORDER BY \"page_table\".\"utime\" DESC";
  // Arguments are bound by position, and the keyword's placeholder stands in the select list,
  // before those of WHERE. It has to come first here as well.
  if (!out.keyword.empty()) out.args.emplace_back(out.keyword);
  for (auto& a : where.args) out.args.push_back(std::move(a));
  return out;
}

// Reads the statement's current row into `sink`, field by field in the
// map's order (so that a row with several bad columns fails on the same
// one whoever reads it); false when the keyword leaves the row out.
template <class Sink>
bool readLiteRow(const Connection::Statement& st, const std::string& keyword, std::string& text, Sink& sink) {
  // content's titleConfig alone, in an object, or {} for a NULL content.
  Json titleHolder = Json::object();
  if (st.columnText(7, text)) titleHolder = MapConverter::fromSql(text);
  Json title = titleMember(titleHolder, "title");
  if (!keyword.empty()) {
    bool match = std::get<std::int64_t>(st.column(8)) != 0;
    // The title is lower-cased and searched here only when SQLite's test of text_content found
    // nothing. The keyword was already lower-cased in liteStatement.
    if (!match) match = lowerText(asText(title)).find(keyword) != std::string::npos;
    // Leaving before the first call on the sink matters: ListSink passes fields straight on to the
    // list, and a rejected row would otherwise leave half a row pending there.
    if (!match) return false;
  }
  sink.start();
  sink.text("id", st, 0);
  sink.pid(st, 1);
  sink.text("uid", st, 4);
  sink.value("title", std::move(title));
  sink.value("title_icon", titleMember(titleHolder, "title_icon"));
  sink.text("type", st, 2);
  sink.flag("pined", ColumnType<bool>::fromSql(st.column(3), "pined"));
  sink.text("ctime", st, 5);
  sink.text("utime", st, 6);
  return true;
}

// Rows as maps. The keys are new to the map: appended, not looked up first.
struct MapSink {
  Json m;
  void start() {
    // The job moves m out after a kept row, so each row begins with a fresh object, sized for the
    // nine keys that readLiteRow adds.
    m = Json::object();
    m.get_ref<Json::object_t&>().reserve(9);
  }
  void add(const char* key, Json value) { m.get_ref<Json::object_t&>().emplace_back(key, std::move(value)); }
  void text(const char* key, const Connection::Statement& st, int i) {
    add(key, ColumnType<std::string>::fromSql(st.column(i), key));
  }
  void pid(const Connection::Statement& st, int i) {
    auto pid = st.column(i);
    add("pid", isSqlNull(pid) ? Json() : Json(std::get<std::string>(pid)));
  }
  void value(const char* key, Json v) { add(key, std::move(v)); }
  void flag(const char* key, bool v) { add(key, v); }
};

// Rows into a LitePageList: a text or blob column's bytes are taken where
// SQLite holds them; any other column is read as the maps read it.
struct ListSink {
  LitePageList& list;
  bool pined = false, hasPid = false;
  void start() {}
  void text(const char* key, const Connection::Statement& st, int i) {
    const int type = sqlite3_column_type(st.raw(), i);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      // SQLite gives a null pointer for a zero-length blob, hence the fallback to "". The bytes
      // belong to the statement and last only until it moves on, so addText has to copy them at
      // once.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st.raw(), i));
      list.addText(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), i))));
      return;
    }
    list.addText(ColumnType<std::string>::fromSql(st.column(i), key));
  }
  void pid(const Connection::Statement& st, int i) {
    hasPid = sqlite3_column_type(st.raw(), i) != SQLITE_NULL;
    if (!hasPid) {
      // The empty text holds the field's place, so that the fields after it keep their positions.
      // hasPid is what later tells a null parent from an empty one.
      list.addText({});
      return;
    }
    // Any other value than a text fails as it does for the maps.
    if (sqlite3_column_type(st.raw(), i) != SQLITE_TEXT && sqlite3_column_type(st.raw(), i) != SQLITE_BLOB) {
      list.addText(std::get<std::string>(st.column(i)));
      return;
    }
    text("pid", st, i);
  }
  void value(const char*, Json v) { list.addValue(std::move(v)); }
  // The flag is not part of the packed text. It waits here until the job hands it to endRow.
  void flag(const char*, bool v) { pined = v; }
};

}  // namespace

Task<std::vector<Json>> queryLitePagesDB(LitePagesQuery query) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  LiteStatement statement = liteStatement(query, uid);
  // Decoded and filtered on the worker, off the app loop.
  std::function<std::vector<Json>(Connection&)> job = [&](Connection& c) {
    std::vector<Json> out;
    auto st = c.prepare(statement.sql);
    st.bind(statement.args);
    std::string text;
    MapSink sink;
    while (st.step()) {
      // The map is moved out, not copied; start() replaces the emptied one at the next kept row.
      if (readLiteRow(st, statement.keyword, text, sink)) out.push_back(std::move(sink.m));
    }
    return out;
  };
  std::vector<Json> result = co_await db.withConnection<std::vector<Json>>(std::move(job));
  co_return result;
}

Task<LitePageList> queryLitePageListDB(LitePagesQuery query,
                                       std::function<void(const LitePageList&, std::size_t)> onRow) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  LiteStatement statement = liteStatement(query, uid);
  // The job refers to statement and onRow in this coroutine's frame, which stays alive until the
  // awaited job has finished.
  std::function<LitePageList(Connection&)> job = [&](Connection& c) {
    LitePageList out;
    auto st = c.prepare(statement.sql);
    st.bind(statement.args);
    std::string text;
    ListSink sink{out};
    while (st.step()) {
      if (!readLiteRow(st, statement.keyword, text, sink)) continue;
      // Must follow each kept row: it closes the pending fields, without which the next row's
      // fields would be appended to this one's.
      out.endRow(sink.hasPid, sink.pined);
      // Called on the database worker, not on the app loop, once the row is complete and can be
      // read by its index.
      if (onRow) onRow(out, out.size() - 1);
    }
    return out;
  };
  LitePageList result = co_await db.withConnection<LitePageList>(std::move(job));
  co_return result;
}

// A row's fields lie end to end, and end[] holds where each one stops. For "ab", "" and "cde" the
// ends are 2, 2 and 5, so the second field is empty and the third runs from 2 to 5. The view
// points into the list's own block, so it must not outlive the list.
std::string_view LitePageList::text(std::size_t row, Field f) const {
  const Row& r = rows_[row];
  const std::uint32_t from = f == 0 ? 0 : r.end[f - 1];
  return std::string_view(r.at + from, r.end[f] - from);
}

// Only the title and the icon can hold a JSON value that is not a string. nullptr means that the
// field is to be read with text().
const Json* LitePageList::nonText(std::size_t row, Field f) const {
  if (f != title && f != titleIcon) return nullptr;
  const std::uint32_t k = rows_[row].nonText[f - title];
  return k == kText ? nullptr : &nonText_[k];
}

// Builds the same map, with the keys in the same order, as MapSink does for this row, so the two
// forms of the list stay interchangeable.
Json LitePageList::map(std::size_t row) const {
  const Row& r = rows_[row];
  auto value = [&](Field f) { return nonText(row, f) ? *nonText(row, f) : Json(std::string(text(row, f))); };
  Json m = Json::object();
  auto& members = m.get_ref<Json::object_t&>();
  members.reserve(9);
  members.emplace_back("id", std::string(text(row, id)));
  members.emplace_back("pid", r.hasPid ? Json(std::string(text(row, pid))) : Json());
  members.emplace_back("uid", std::string(text(row, uid)));
  members.emplace_back("title", value(title));
  members.emplace_back("title_icon", value(titleIcon));
  members.emplace_back("type", std::string(text(row, type)));
  members.emplace_back("pined", r.pined);
  members.emplace_back("ctime", std::string(text(row, ctime)));
  members.emplace_back("utime", std::string(text(row, utime)));
  return m;
}

// Fields must arrive in the order of the Field values, because text() finds them by that number.
// Only the end is noted; the start is the end of the field before.
void LitePageList::addText(std::string_view text) {
  pending_.append(text);
  pendingEnd_[pendingFields_++] = static_cast<std::uint32_t>(pending_.size());
}

void LitePageList::addValue(Json value) {
  // Taken before addText, which moves pendingFields_ on. The title gets slot 0 and the icon slot
  // 1, so this may be called for those two fields alone.
  const std::size_t slot = pendingFields_ - title;
  if (value.is_string()) {
    addText(value.get_ref<const std::string&>());
    pendingNonText_[slot] = kText;
    return;
  }
  // The value itself goes to nonText_ and the slot keeps its index. The empty text still takes up
  // the field's place in the row.
  addText({});
  pendingNonText_[slot] = static_cast<std::uint32_t>(nonText_.size());
  nonText_.push_back(std::move(value));
}

// Copies the pending row into the current block, records where its fields end and resets the
// pending state for the next row.
void LitePageList::endRow(bool hasPid, bool pined) {
  // Rows are small: a block holds many, and a row longer than a block has
  // one of its own.
  constexpr std::size_t kBlock = 256 * 1024;
  // A row is never split. With 44 bytes left and a row of 60, a new block is started and the 44
  // stay unused. A row of 300000 bytes gets a block of just that size, and the next row with any
  // text opens another.
  if (blocks_.empty() || blockSize_ - blockUsed_ < pending_.size()) {
    blockSize_ = std::max(kBlock, pending_.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[blockSize_]));  // uncleared: only rows are read
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::copy(pending_.begin(), pending_.end(), at);
  blockUsed_ += pending_.size();
  // The row keeps a plain pointer into the block. That holds because the block's memory stays
  // where it is when blocks_ grows.
  Row r{at, {}, {pendingNonText_[0], pendingNonText_[1]}, hasPid, pined};
  std::copy(std::begin(pendingEnd_), std::end(pendingEnd_), r.end);
  rows_.push_back(r);
  pending_.clear();
  pendingFields_ = 0;
  // kText marks a slot as ordinary text; without this reset the next row could point at this row's
  // values.
  pendingNonText_[0] = pendingNonText_[1] = kText;
}

Task<std::vector<Json>> queryLitePagesDB() {
  LitePagesQuery all;
  auto pages = co_await queryLitePagesDB(std::move(all));
  co_return pages;
}

Task<std::optional<PageModel>> updatePageDB(PageUpdate update) {
  auto uid = co_await getCurrentUid();
  auto now = getUTCTimeStr();
  // The read and the write back are one transaction: two updates of one page
  // that ran in between each other would otherwise lose one's fields.
  std::function<Task<std::optional<PageModel>>(DbContext&)> action =
      [&](DbContext& tx) -> Task<std::optional<PageModel>> {
    // The manager is built on tx, not on the database: the transaction holds the worker until the
    // action ends, and both statements have to run inside it.
    auto manager = AppDatabaseManager(tx).pageTable().filter(
        [&](const PageTableTable& t) { return t.id.equals(update.id) && t.uid.equals(uid); });
    auto found = co_await manager.getSingleOrNull();
    // No row of this account with that id: nothing is written, and the caller gets nullopt.
    if (!found) co_return std::nullopt;
    PageTableData row = std::move(*found);
    if (update.text_content) row.text_content = *update.text_content;
    if (update.content) row.content = *update.content;
    if (update.pid) {
      // An update names the top level "root", while the row gets null for it. An absent pid leaves
      // the parent alone.
      if (*update.pid == dbq::kRootParent) {
        row.pid = std::nullopt;
      } else {
        row.pid = *update.pid;
      }
    }
    if (update.pined) row.pined = *update.pined;
    row.utime = now;
    // row is passed by copy here because it is still needed for the model that is returned.
    co_await manager.replace(row);
    co_return dbq::pageFromRow(std::move(row));
  };
  auto updated = co_await database().transaction<std::optional<PageModel>>(std::move(action));
  co_return updated;
}

// The page keeps the uid it carries, whereas replacePageDB puts the current account in its place.
// An existing row of the same uid is overwritten.
Task<void> insertPageDB(PageModel page) { co_await upsertPage(database(), std::move(page)); }

Task<void> replacePageDB(PageModel page) {
  page.uid = co_await getCurrentUid();
  co_await upsertPage(database(), std::move(page));
}

Task<bool> replacePageIfUnchangedDB(PageModel page, std::optional<std::string> expectedUtime) {
  auto uid = co_await getCurrentUid();
  page.uid = uid;
  std::function<Task<bool>(DbContext&)> action = [&](DbContext& tx) -> Task<bool> {
    const auto& t = database().pageTable;
    auto rows = co_await stmt::select<PageTableTable>(tx, t.id.equals(page.id) && t.uid.equals(uid));
    std::optional<std::string> stored;
    if (!rows.empty()) stored = rows.front().utime;
    // With expectedUtime nullopt the write goes ahead only if this account has no such row; with a
    // time, only if the stored text is exactly the same. A missing row therefore counts as changed
    // when a time was expected.
    if (stored != expectedUtime) co_return false;
    co_await upsertPage(tx, std::move(page));
    co_return true;
  };
  bool written = co_await database().transaction<bool>(std::move(action));
  co_return written;
}

Task<void> updatePageContentSnapshotDB(std::string id, Json contentSnapshot) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  // Only this column is set. utime stays as it was, so a later replacePageIfUnchangedDB with the
  // old time still matches.
  PageTableCompanion values{.content_snapshot = std::optional<JsonMap>(std::move(contentSnapshot))};
  co_await stmt::update<PageTableTable>(db, t.uid.equals(uid) && t.id.equals(id), std::move(values));
}

Task<void> updatePageContentSnapshotsDB(std::vector<PageContentSnapshot> snapshots) {
  if (snapshots.empty()) co_return;
  auto uid = co_await getCurrentUid();
  // One job on the worker: the statements follow each other without a hop
  // back to the app loop, and the contents are written out there too.
  DbWorker::Job job = [&](Connection& c) {
    static const std::string sql =
        "UPDATE \"page_table\" SET \"content_snapshot\" = ? WHERE \"page_table\".\"uid\" = ? AND "
        "\"page_table\".\"id\" = ?";
    // The job already has the connection to itself, so the transaction is opened directly with
    // SQL. Either the whole batch is stored or none of it.
    c.exec("BEGIN");
    try {
      for (auto& s : snapshots) {
        // The values follow the order of the placeholders: content, uid, id. An id without a row
        // of this account updates nothing and is not an error.
        c.execute(sql, {MapConverter::toSql(s.content), uid, s.id});
      }
      c.exec("COMMIT");
    } catch (...) {
      // SQLite ends the transaction by itself on some errors. A ROLLBACK would then fail as well
      // and hide the error that is passed on here.
      if (c.inTransaction()) c.exec("ROLLBACK");
      throw;
    }
  };
  co_await database().run(std::move(job));
}

Task<void> deletePageRowsDB(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  co_await stmt::deleteWhere<PageTableTable>(db, t.id.isIn(ids) && t.uid.equals(uid));
}

Task<void> deletePageDB(std::string pageId) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  // The list starts with the page itself, since pagesBelow is asked for what lies under it. One
  // delete then removes the page and its descendants together.
  std::vector<std::string> all(1, pageId);
  auto below = co_await dbq::pagesBelow(uid, all, all);
  all.insert(all.end(), below.begin(), below.end());
  co_await stmt::deleteWhere<PageTableTable>(db, t.id.isIn(all) && t.uid.equals(uid));
}

Task<std::vector<PageModel>> queryPagesByPidsAndPageIdsDB(
    std::vector<std::string> keywords, std::optional<std::vector<std::string>> pageIds,
    std::string type, std::optional<std::vector<std::string>> pids) {
  auto uid = co_await getCurrentUid();
  auto& db = database();
  const auto& t = db.pageTable;
  // Trims the entries and drops blank ones. A list such as {" "} ends up empty and then counts as
  // no filter, just like a list that was not given.
  auto cleaned = [](const std::vector<std::string>& in, bool toLower) {
    std::vector<std::string> out;
    for (const auto& s : in) {
      auto v = std::string(trimAscii(s));
      if (toLower) v = toLowerAscii(v);
      if (!v.empty()) out.push_back(v);
    }
    return out;
  };
  auto words = cleaned(keywords, true);
  auto ids = pageIds ? cleaned(*pageIds, false) : std::vector<std::string>{};
  auto parents = pids ? cleaned(*pids, false) : std::vector<std::string>{};
  type = std::string(trimAscii(type));

  std::vector<SqlExpr> conds{t.uid.equals(uid)};
  if (!ids.empty()) conds.push_back(t.id.isIn(ids));
  if (!type.empty()) conds.push_back(t.type.equals(type));
  if (!parents.empty()) {
    auto root = std::find(parents.begin(), parents.end(), dbq::kRootParent);
    if (root != parents.end()) {
      // isTopLevel stands in for "root", so that entry leaves the list, duplicates included.
      // {"root", "f1"} becomes top level or pid in ("f1"); {"root"} alone becomes just top level.
      parents.erase(std::remove(parents.begin(), parents.end(), dbq::kRootParent), parents.end());
      SqlExpr top = dbq::isTopLevel(t.pid);
      conds.push_back(parents.empty() ? std::move(top) : std::move(top) || t.pid.isIn(parents));
    } else {
      conds.push_back(t.pid.isIn(parents));
    }
  }
  if (!words.empty()) {
    std::vector<SqlExpr> any;
    // One matching word is enough: the words are joined with OR, and the group is then joined to
    // the other conditions with AND.
    for (const auto& w : words) any.push_back(t.text_content.contains(w));
    conds.push_back(anyOf(std::move(any)));
  }
  std::vector<OrderingTerm> order{t.utime.desc()};
  auto rows = co_await stmt::select<PageTableTable>(db, allOf(std::move(conds)), std::move(order));
  std::vector<PageModel> pages;
  pages.reserve(rows.size());
  for (auto& r : rows) pages.push_back(dbq::pageFromRow(std::move(r)));
  co_return pages;
}

Task<std::vector<SnapshotModel>> queryPageSnapshotDB() { return dbq::querySnapshots("page_table"); }

}  // namespace vellari
