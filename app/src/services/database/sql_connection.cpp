#include "services/database/sql_connection.h"

#include "services/database/commit_count.h"
#include "utils/json_runs.h"
#include "utils/text.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vellari {

namespace {

std::atomic<std::uint64_t> gCommits{0};

// Runs on the worker thread as a write transaction commits; the count moves
// before the commit is done, so a reader that saw the old count never keeps
// what it read afterwards as current.
int countCommit(void*) {
  gCommits.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Eight bytes at a time: every row's text passes through here once.
bool allAscii(const unsigned char* s, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= s[i];
  return (high & 0x8080808080808080ull) == 0;
}

// True when `needle` starts at a character of `haystack`: both folded as
// lowerText folds what a person typed, so that every script's letters match
// in either case.
bool containsFolded(std::string_view haystack, std::string_view needle) {
  const std::string h = lowerText(haystack), n = lowerText(needle);
  for (auto at = h.find(n); at != std::string::npos; at = h.find(n, at + 1)) {
    if (at == 0 || (static_cast<unsigned char>(h[at]) & 0xC0) != 0x80) return true;
  }
  return false;
}

// contains_nocase(haystack, needle): 1 where the needle occurs in the
// haystack with case folded as lowerText folds it, else 0 (also for NULL). A
// match starts only at a character (the first byte, or a byte that does not
// continue a UTF-8 sequence). Texts of ASCII alone, the common case, are
// searched where they are, not copied and lowered first.
void containsNoCase(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* h = sqlite3_value_text(argv[0]);
  const auto hn = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto* n = sqlite3_value_text(argv[1]);
  const auto nn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  if (!h || !n) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (nn == 0) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  if (!allAscii(n, nn) || !allAscii(h, hn)) {
    const std::string_view hv(reinterpret_cast<const char*>(h), hn), nv(reinterpret_cast<const char*>(n), nn);
    sqlite3_result_int(ctx, containsFolded(hv, nv) ? 1 : 0);
    return;
  }
  if (nn > hn) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const unsigned char lo = lowerAscii(n[0]);
  const unsigned char up = lo >= 'a' && lo <= 'z' ? lo - ('a' - 'A') : lo;
  const unsigned char* end = h + (hn - nn) + 1;  // past the last possible start
  // The next occurrence of each case of the first byte at or after `from`.
  auto next = [end](const unsigned char* from, unsigned char c) {
    auto* at = static_cast<const unsigned char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
    return at ? at : end;
  };
  const unsigned char* atLo = next(h, lo);
  const unsigned char* atUp = up == lo ? end : next(h, up);
  while (atLo < end || atUp < end) {
    const unsigned char* p = atLo < atUp ? atLo : atUp;
    bool starts = p == h || (*p & 0xC0) != 0x80;
    std::size_t j = 1;
    if (starts) {
      while (j < nn && lowerAscii(p[j]) == lowerAscii(n[j])) ++j;
    }
    if (starts && j == nn) {
      sqlite3_result_int(ctx, 1);
      return;
    }
    if (p == atLo) atLo = next(p + 1, lo);
    if (p == atUp) atUp = up == lo ? end : next(p + 1, up);
  }
  sqlite3_result_int(ctx, 0);
}

// page_title_holder(content): for a content that reads as a JSON object,
// the text of an object that holds only its top-level titleConfig ("{}" when
// it has none); for any other content the content itself, so that whoever
// reads the row meets the failure that reading the whole map would meet;
// NULL for NULL. The page list sorts this small text instead of contents.
void pageTitleHolder(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  if (!text) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  try {
    auto holder = jsonObjectMemberText(std::string_view(text, n), "titleConfig");
    if (!holder) {
      sqlite3_result_value(ctx, argv[0]);
      return;
    }
    sqlite3_result_text64(ctx, holder->data(), holder->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

std::uint64_t databaseCommitCount() { return gCommits.load(std::memory_order_acquire); }

bool isSqlNull(const SqlValue& v) { return std::holds_alternative<std::nullptr_t>(v); }

std::string sqlValueToString(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return "NULL";
}

SqliteException::SqliteException(int code, const std::string& message, const std::string& sql)
    : std::runtime_error(sql.empty() ? message : message + " (code " + std::to_string(code) + ")"),
      code_(code),
      sql_(sql) {}

const SqlValue* QueryRow::find(const std::string& name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return &values_[i];
  }
  return nullptr;
}

const SqlValue& QueryRow::operator[](const std::string& name) const {
  if (auto* v = find(name)) return *v;
  throw std::out_of_range("no column named " + name + " in the result");
}

std::string QueryRow::text(const std::string& name) const {
  const auto& v = (*this)[name];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  throw std::runtime_error("column " + name + " is not a text");
}

std::int64_t QueryRow::integer(const std::string& name) const {
  const auto& v = (*this)[name];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  throw std::runtime_error("column " + name + " is not an integer");
}

// Besides SQLite's own functions, the connection's statements can call
// contains_nocase and page_title_holder (above). A connection is used by one
// thread at a time (the database worker), so it takes no lock of its own on
// every call (SQLite's multi-thread mode).
Connection::Connection(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteException(rc, msg + ": " + path);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
  sqlite3_commit_hook(db_, countCommit, nullptr);
  // A new connection may see another file than the last one did.
  gCommits.fetch_add(1, std::memory_order_acq_rel);
  rc = sqlite3_create_function_v2(db_, "contains_nocase", 2,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                  containsNoCase, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db_, "page_title_holder", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    pageTitleHolder, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteException(rc, msg + ": " + path);
  }
}

Connection::~Connection() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc, const std::string& sql) const {
  throw SqliteException(rc, sqlite3_errmsg(db_), sql);
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteException(rc, msg, sql);
  }
}

Connection::Statement Connection::prepare(const std::string& sql) {
  auto [it, fresh] = cache_.try_emplace(sql);
  auto& entry = it->second;
  if (!entry.inUse) {
    if (!entry.stmt) {
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &entry.stmt, nullptr);
      if (rc != SQLITE_OK) {
        cache_.erase(it);
        fail(rc, sql);
      }
    }
    entry.inUse = true;
    return Statement(this, entry.stmt, true, &it->first);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) fail(rc, sql);
  return Statement(this, s, false, nullptr);
}

Connection::Statement::Statement(Connection* c, sqlite3_stmt* s, bool cached, const std::string* sql)
    : conn_(c), stmt_(s), cached_(cached), sql_(sql) {}

Connection::Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_), sql_(o.sql_) {}

Connection::Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    auto it = conn_->cache_.find(*sql_);
    if (it != conn_->cache_.end()) it->second.inUse = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Connection::Statement::bind(const std::vector<SqlValue>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i];
    if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, idx, *d);
    } else {
      rc = sqlite3_bind_null(stmt_, idx);
    }
    if (rc != SQLITE_OK) conn_->fail(rc, sqlite3_sql(stmt_));
  }
}

bool Connection::Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->fail(rc, sqlite3_sql(stmt_));
}

int Connection::Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string Connection::Statement::columnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

SqlValue Connection::Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      // Texts and blobs both come back as their bytes.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return std::string(p ? p : "", static_cast<std::size_t>(n));
    }
  }
}

bool Connection::Statement::columnText(int i, std::string& out) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  out.assign(p ? p : "", static_cast<std::size_t>(n));
  return true;
}

std::vector<QueryRow> Connection::query(const std::string& sql, const std::vector<SqlValue>& args) {
  auto st = prepare(sql);
  st.bind(args);
  std::vector<QueryRow> rows;
  std::shared_ptr<std::vector<std::string>> names;
  while (st.step()) {
    int n = st.columnCount();
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->push_back(st.columnName(i));
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(st.column(i));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

std::int64_t Connection::execute(const std::string& sql, const std::vector<SqlValue>& args) {
  auto st = prepare(sql);
  st.bind(args);
  while (st.step()) {
  }
  return sqlite3_changes64(db_);
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace vellari
