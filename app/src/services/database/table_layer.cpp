/*
 * Converts SQLite values to the C++ types of the columns and builds the SQL text for conditions,
 * table creation and inserts. A condition's text and arguments travel together in a SqlExpr, and
 * combining two keeps the arguments in the order of their text, because Statement::bind assigns
 * them by position.
 */
#include "services/database/table_layer.h"

namespace vellari {

namespace {
[[noreturn]] void nullInNotNull(const char* column) {
  throw SqlNullValueError(std::string("Null check operator used on a null value (column ") +
                          column + ")");
}
}  // namespace

// A number is accepted and turned into its text, so the integer 5 reads as "5"; only NULL throws.
std::string ColumnType<std::string>::fromSql(SqlValue&& v, const char* column) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (isSqlNull(v)) nullInNotNull(column);
  return sqlValueToString(v);
}

// Any non-zero integer reads as true; a real or a text throws instead of being converted.
bool ColumnType<bool>::fromSql(SqlValue&& v, const char* column) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (isSqlNull(v)) nullInNotNull(column);
  throw std::runtime_error(std::string("column ") + column + " does not hold a boolean");
}

JsonMap ColumnType<JsonMap>::fromSql(SqlValue&& v, const char* column) {
  if (auto* s = std::get_if<std::string>(&v)) return MapConverter::fromSql(*s);
  if (isSqlNull(v)) nullInNotNull(column);
  return MapConverter::fromSql(sqlValueToString(v));
}

// The parentheses keep each side whole under SQL precedence: x OR y combined with z becomes (x OR
// y) AND (z).
SqlExpr operator&&(SqlExpr a, SqlExpr b) {
  SqlExpr out{"(" + a.sql + ") AND (" + b.sql + ")", std::move(a.args)};
  for (auto& v : b.args) out.args.push_back(std::move(v));
  return out;
}

SqlExpr operator||(SqlExpr a, SqlExpr b) {
  SqlExpr out{"(" + a.sql + ") OR (" + b.sql + ")", std::move(a.args)};
  for (auto& v : b.args) out.args.push_back(std::move(v));
  return out;
}

namespace {
SqlExpr join(std::vector<SqlExpr> parts, const char* op, const char* empty) {
  // With no parts the result is a constant: 1 for allOf, which excludes no row, and 0 for anyOf,
  // which matches none.
  if (parts.empty()) return {empty, {}};
  SqlExpr out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out.sql += (i ? std::string(op) : std::string()) + "(" + parts[i].sql + ")";
    for (auto& v : parts[i].args) out.args.push_back(std::move(v));
  }
  return out;
}
}  // namespace

SqlExpr allOf(std::vector<SqlExpr> parts) { return join(std::move(parts), " AND ", "1"); }
SqlExpr anyOf(std::vector<SqlExpr> parts) { return join(std::move(parts), " OR ", "0"); }

std::string quoteId(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside a name is doubled so that it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The backslashes count only in a LIKE that declares ESCAPE '\', since SQLite has no default
// escape character; 5%_a becomes 5\%\_a.
std::string escapeLike(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string createTableSql(const std::string& table, const std::vector<ColumnInfo>& columns,
                           const std::vector<std::string>& key) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoteId(table) + " (";
  for (const auto& c : columns) {
    sql += quoteId(c.name);
    sql += c.type == SqlType::boolean ? " INTEGER" : " TEXT";
    sql += c.nullable ? " NULL" : " NOT NULL";
    // SQL lets NULL pass a CHECK, so a nullable boolean column still accepts it.
    if (c.type == SqlType::boolean) sql += " CHECK (" + quoteId(c.name) + " IN (0, 1))";
    sql += ", ";
  }
  sql += "PRIMARY KEY (";
  for (std::size_t i = 0; i < key.size(); ++i) sql += (i ? ", " : "") + quoteId(key[i]);
  return sql + "));";
}

namespace layer {

const char* const kRequiredMissing = "This value was required, but isn't present";
const char* const kNotNullable =
    "This column is not nullable and doesn't have a default value. Null fields thus can't be "
    "inserted.";

std::string invalidDataMessage(const std::string& valueSet,
                               const std::vector<std::pair<std::string, std::string>>& failures) {
  std::string msg = "Sorry, " + valueSet + " cannot be used for that because: \n";
  for (const auto& [column, reason] : failures) msg += "\u2022 " + column + ": " + reason + "\n";
  return msg;
}

std::string insertSql(const std::string& table, const std::vector<std::string>& columns,
                      InsertMode mode) {
  // OR REPLACE deletes the conflicting row first, so a column left out of `columns` takes its
  // default rather than its old value.
  std::string sql = mode == InsertMode::insertOrReplace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
  sql += quoteId(table);
  if (columns.empty()) return sql + " DEFAULT VALUES";
  sql += " (";
  std::string values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + quoteId(columns[i]);
    // One placeholder joins for each name, so values must be bound in the order of `columns`.
    values += i ? ", ?" : "?";
  }
  return sql + ") VALUES (" + values + ")";
}

void throwNoElement() { throw std::runtime_error("Bad state: No element"); }
void throwTooMany() { throw std::runtime_error("Bad state: Too many elements"); }

}  // namespace layer

}  // namespace vellari
