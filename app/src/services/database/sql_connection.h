// The SQLite connection as the database worker sees it: bound values, result
// rows keyed by column name, and a cache of prepared statements. Only the
// worker thread touches a Connection.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vellari {

// One SQL value: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

bool isSqlNull(const SqlValue& v);
// The value as SQLite would show it in a diagnostic ("NULL" for null).
std::string sqlValueToString(const SqlValue& v);

// A failed SQLite call: the extended result code and SQLite's message. The
// text (what()) leaves the statement out: it travels to the window and into
// sync reports, where the statement says nothing to the person and may hold
// their data; `sql` keeps it for the one who debugs.
class SqliteException : public std::runtime_error {
 public:
  SqliteException(int code, const std::string& message, const std::string& sql = {});
  int code() const { return code_; }
  const std::string& sql() const { return sql_; }

 private:
  int code_;
  std::string sql_;
};

// One result row; the column names are shared by every row of a result.
class QueryRow {
 public:
  QueryRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // The value of column `name`; throws std::out_of_range when there is none.
  const SqlValue& operator[](const std::string& name) const;
  const SqlValue* find(const std::string& name) const;
  SqlValue* find(const std::string& name) {
    return const_cast<SqlValue*>(static_cast<const QueryRow*>(this)->find(name));
  }
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<SqlValue>& values() const { return values_; }
  std::vector<SqlValue>& values() { return values_; }

  // Typed readers; a NULL or a value of another kind throws.
  std::string text(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// How long a statement waits for another connection (another process, the
// command-line shell) that holds the database's lock before it fails with
// SQLITE_BUSY.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

class Connection {
 public:
  // Opens `path` for reading and writing, creating it when missing.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters or results.
  void exec(const std::string& sql);
  // Runs one statement with bound parameters; returns the rows it produced.
  std::vector<QueryRow> query(const std::string& sql, const std::vector<SqlValue>& args = {});
  // Runs one statement with bound parameters; returns the number of rows it changed.
  std::int64_t execute(const std::string& sql, const std::vector<SqlValue>& args = {});
  std::int64_t lastInsertRowId() const;
  bool inTransaction() const;

  // A prepared statement, reset and unbound when the Statement goes away.
  // Cached by SQL text; a text already in use gets a fresh statement.
  class Statement {
   public:
    Statement(Statement&& o) noexcept;
    ~Statement();
    void bind(const std::vector<SqlValue>& args);
    // Advances to the next row; false when the statement is done.
    bool step();
    int columnCount() const;
    std::string columnName(int i) const;
    SqlValue column(int i) const;
    // A text column without copying through SqlValue; null gives false.
    bool columnText(int i, std::string& out) const;
    sqlite3_stmt* raw() const { return stmt_; }

   private:
    friend class Connection;
    Statement(Connection* c, sqlite3_stmt* s, bool cached, const std::string* sql);
    Connection* conn_;
    sqlite3_stmt* stmt_;
    bool cached_;
    const std::string* sql_;
  };
  Statement prepare(const std::string& sql);

  sqlite3* raw() const { return db_; }
  [[noreturn]] void fail(int rc, const std::string& sql = {}) const;

 private:
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CacheEntry> cache_;
};

}  // namespace vellari
