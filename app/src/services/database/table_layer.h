// The typed table layer. A table is declared once as a list of columns
// (name and C++ type, see table.h); from that list the layer makes the row
// record, the value set (companion), the table class with its column objects,
// and the generic operations: schema text, reading rows, writing value sets,
// validation, text forms and the manager with filters and orderings.
#pragma once

#include "services/database/convert.h"
#include "services/database/db_context.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellari {

// An optional value of a value set: absent, or present with a value. For a
// nullable column (T = std::optional<U>) the present value may be null.
template <class T>
class Value {
 public:
  Value() = default;
  Value(T v) : present_(true), value_(std::move(v)) {}  // NOLINT: implicit on purpose
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Value>>>
  Value(U&& v) : present_(true), value_(std::forward<U>(v)) {}  // NOLINT
  static Value absent() { return Value(); }
  bool present() const { return present_; }
  const T& value() const {
    if (!present_) throw std::logic_error("Value.absent() has no value");
    return value_;
  }
  bool operator==(const Value&) const = default;

 private:
  bool present_ = false;
  T value_{};
};

// Raised before any SQL when a value set cannot be inserted or written.
class InvalidDataException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A NOT NULL column read as NULL.
class SqlNullValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SqlType { text, boolean };

// How a C++ field type is stored: TEXT, INTEGER 0/1 for booleans, JSON-map
// text through MapConverter; std::optional<T> is the nullable form of T.
template <class T>
struct ColumnType;

template <>
struct ColumnType<std::string> {
  using Base = std::string;
  static constexpr SqlType sqlType = SqlType::text;
  static constexpr bool nullable = false;
  static constexpr bool isMap = false;
  static SqlValue toSql(const std::string& v) { return v; }
  static std::string fromSql(SqlValue&& v, const char* column);
  static Json toJson(const std::string& v) { return v; }
  static std::string show(const std::string& v) { return v; }
};

template <>
struct ColumnType<bool> {
  using Base = bool;
  static constexpr SqlType sqlType = SqlType::boolean;
  static constexpr bool nullable = false;
  static constexpr bool isMap = false;
  static SqlValue toSql(bool v) { return std::int64_t{v ? 1 : 0}; }
  static bool fromSql(SqlValue&& v, const char* column);
  static Json toJson(bool v) { return v; }
  static std::string show(bool v) { return v ? "true" : "false"; }
};

template <>
struct ColumnType<JsonMap> {
  using Base = JsonMap;
  static constexpr SqlType sqlType = SqlType::text;
  static constexpr bool nullable = false;
  static constexpr bool isMap = true;
  static SqlValue toSql(const JsonMap& v) { return MapConverter::toSql(v); }
  static JsonMap fromSql(SqlValue&& v, const char* column);
  static Json toJson(const JsonMap& v) { return v; }
  static std::string show(const JsonMap& v) { return mapToDisplayString(v); }
};

template <class T>
struct ColumnType<std::optional<T>> {
  using Base = typename ColumnType<T>::Base;
  static constexpr SqlType sqlType = ColumnType<T>::sqlType;
  static constexpr bool nullable = true;
  static constexpr bool isMap = ColumnType<T>::isMap;
  static SqlValue toSql(const std::optional<T>& v) {
    return v ? ColumnType<T>::toSql(*v) : SqlValue(nullptr);
  }
  static std::optional<T> fromSql(SqlValue&& v, const char* column) {
    if (isSqlNull(v)) return std::nullopt;
    return ColumnType<T>::fromSql(std::move(v), column);
  }
  static Json toJson(const std::optional<T>& v) { return v ? ColumnType<T>::toJson(*v) : Json(); }
  static std::string show(const std::optional<T>& v) {
    return v ? ColumnType<T>::show(*v) : std::string("null");
  }
};

// A piece of SQL with its bound parameters, in the order of its "?".
struct SqlExpr {
  std::string sql;
  std::vector<SqlValue> args;
};
SqlExpr operator&&(SqlExpr a, SqlExpr b);
SqlExpr operator||(SqlExpr a, SqlExpr b);
// The conditions joined by AND (an empty list is true).
SqlExpr allOf(std::vector<SqlExpr> parts);
// The conditions joined by OR (an empty list is false).
SqlExpr anyOf(std::vector<SqlExpr> parts);

struct OrderingTerm {
  std::string sql;
};

// Quotes an identifier for SQL ("name", inner quotes doubled).
std::string quoteId(const std::string& name);
// Escapes "\", "%" and "_" so that a LIKE pattern with ESCAPE '\' matches
// `text` literally.
std::string escapeLike(const std::string& text);

// A column object of a table class: its table (or alias) name, its name, and
// the typed comparisons of the query builders.
template <class T>
class Column {
 public:
  using Traits = ColumnType<T>;
  using Base = typename Traits::Base;

  Column(std::string table, const char* name) : table_(std::move(table)), name_(name) {}
  const char* name() const { return name_; }
  const std::string& tableName() const { return table_; }
  bool nullable() const { return Traits::nullable; }
  SqlType type() const { return Traits::sqlType; }
  bool requiredDuringInsert() const { return !Traits::nullable; }
  std::string ref() const { return quoteId(table_) + "." + quoteId(name_); }

  // column = value; a NULL parameter never matches.
  SqlExpr equals(const Base& v) const { return {ref() + " = ?", {ColumnType<Base>::toSql(v)}}; }
  SqlExpr equalsExp(const Column& other) const { return {ref() + " = " + other.ref(), {}}; }
  SqlExpr isIn(const std::vector<Base>& values) const {
    std::string sql = ref() + " IN (";
    std::vector<SqlValue> args;
    for (std::size_t i = 0; i < values.size(); ++i) {
      sql += i ? ", ?" : "?";
      args.push_back(ColumnType<Base>::toSql(values[i]));
    }
    return {sql + ")", std::move(args)};
  }
  SqlExpr isNull() const { return {ref() + " IS NULL", {}}; }
  SqlExpr isNotNull() const { return {ref() + " IS NOT NULL", {}}; }
  SqlExpr isBiggerOrEqualValue(const Base& v) const {
    return {ref() + " >= ?", {ColumnType<Base>::toSql(v)}};
  }
  SqlExpr isSmallerOrEqualValue(const Base& v) const {
    return {ref() + " <= ?", {ColumnType<Base>::toSql(v)}};
  }
  // LIKE '%text%' with the text matched literally (ASCII case ignored).
  SqlExpr contains(const std::string& text) const {
    return {ref() + " LIKE ? ESCAPE '\\'", {"%" + escapeLike(text) + "%"}};
  }
  OrderingTerm asc() const { return {ref() + " ASC"}; }
  OrderingTerm desc() const { return {ref() + " DESC"}; }

 private:
  std::string table_;
  const char* name_;
};

// One column of a declaration: its name and its fields in the row record and
// in the value set.
template <class Data, class Companion, class T>
struct ColumnDef {
  using Type = T;
  const char* name;
  T Data::*field;
  Value<T> Companion::*value;
};

// What the layer knows of one column at run time (schema, validation).
struct ColumnInfo {
  std::string name;
  SqlType type;
  bool nullable;
  bool isMap;
};

// The schema text of a table: CREATE TABLE IF NOT EXISTS "name" (columns,
// PRIMARY KEY (...)); as the layer issues it.
std::string createTableSql(const std::string& table, const std::vector<ColumnInfo>& columns,
                           const std::vector<std::string>& key);

namespace layer {

template <class Table, class Fn>
void forEachColumn(Fn&& fn) {
  std::apply([&](const auto&... def) { (fn(def), ...); }, Table::columnDefs());
}

// The invalid-data text: "Sorry, <value set> cannot be used for that
// because: \n" and a line per failing column.
std::string invalidDataMessage(const std::string& valueSet,
                               const std::vector<std::pair<std::string, std::string>>& failures);
extern const char* const kRequiredMissing;
extern const char* const kNotNullable;

}  // namespace layer

// The generic operations of a declared table.
template <class Table>
struct TableOps {
  using Data = typename Table::Data;
  using Companion = typename Table::Companion;
  using Columns = std::vector<std::pair<std::string, SqlValue>>;

  template <class Fn>
  static void forEach(Fn&& fn) {
    layer::forEachColumn<Table>([&](const auto& def) { fn(def.name); });
  }
  static std::vector<ColumnInfo> columnInfos() {
    std::vector<ColumnInfo> out;
    layer::forEachColumn<Table>([&](const auto& def) {
      using Tr = ColumnType<typename std::decay_t<decltype(def)>::Type>;
      out.push_back({def.name, Tr::sqlType, Tr::nullable, Tr::isMap});
    });
    return out;
  }
  static std::vector<std::string> primaryKey() {
    return {Table::primaryKey.begin(), Table::primaryKey.end()};
  }
  static std::string createSql() {
    return createTableSql(Table::tableName, columnInfos(), primaryKey());
  }

  // The row from a result row keyed by column name, or by prefix "." name.
  // The JSON-map columns of a row often hold the same text (a page's
  // content and its content as last synchronised): a text equal to the one
  // of the map column before is not decoded again, its map is copied.
  static Data read(QueryRow& row, const std::string& prefix = {}) {
    Data d{};
    std::string lastMapText;
    const JsonMap* lastMap = nullptr;
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      std::string key = prefix.empty() ? std::string(def.name) : prefix + "." + def.name;
      SqlValue* v = row.find(key);
      if constexpr (std::is_same_v<typename ColumnType<T>::Base, JsonMap>) {
        const std::string* text = v ? std::get_if<std::string>(v) : nullptr;
        if (text && lastMap && *text == lastMapText) {
          d.*def.field = T(*lastMap);
          return;
        }
        std::string kept = text ? *text : std::string();
        d.*def.field = ColumnType<T>::fromSql(v ? std::move(*v) : SqlValue(nullptr), def.name);
        if (!text) return;
        lastMapText = std::move(kept);
        if constexpr (std::is_same_v<T, JsonMap>) {
          lastMap = &(d.*def.field);
        } else {
          lastMap = (d.*def.field) ? &*(d.*def.field) : nullptr;
        }
      } else {
        SqlValue missing = nullptr;
        d.*def.field = ColumnType<T>::fromSql(v ? std::move(*v) : std::move(missing), def.name);
      }
    });
    return d;
  }

  // Every column of the row; a null nullable column is written as NULL, or
  // left out when nullToAbsent.
  static Columns toColumns(const Data& d, bool nullToAbsent) {
    Columns out;
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      SqlValue v = ColumnType<T>::toSql(d.*def.field);
      if (nullToAbsent && isSqlNull(v)) return;
      out.emplace_back(def.name, std::move(v));
    });
    return out;
  }
  // The present columns of a value set, in column order.
  static Columns toColumns(const Companion& c) {
    Columns out;
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      const auto& val = c.*def.value;
      if (val.present()) out.emplace_back(def.name, ColumnType<T>::toSql(val.value()));
    });
    return out;
  }
  // The row as a value set with every column present.
  static Companion toCompanion(const Data& d) {
    Companion c{};
    layer::forEachColumn<Table>([&](const auto& def) { c.*def.value = d.*def.field; });
    return c;
  }
  // Column names to the field values as held (no conversion to text).
  static Json toJson(const Data& d) {
    Json j = Json::object();
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      j[def.name] = ColumnType<T>::toJson(d.*def.field);
    });
    return j;
  }
  static std::string toString(const Data& d) {
    std::string s = std::string(Table::dataName) + "(";
    bool first = true;
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      if (!first) s += ", ";
      first = false;
      s += std::string(def.name) + ": " + ColumnType<T>::show(d.*def.field);
    });
    return s + ")";
  }
  static std::string toString(const Companion& c) {
    std::string s = std::string(Table::companionName) + "(";
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      const auto& val = c.*def.value;
      s += std::string(def.name) + ": " +
           (val.present() ? "Value(" + ColumnType<T>::show(val.value()) + ")"
                          : std::string("Value.absent()")) +
           ", ";
    });
    return s + "rowid: " +
           (c.rowid.present() ? "Value(" + std::to_string(c.rowid.value()) + ")"
                              : std::string("Value.absent()")) +
           ")";
  }
  // Fails with InvalidDataException when a present value is null for a NOT
  // NULL column or, when inserting, a NOT NULL column is absent. The JSON-map
  // columns are left to SQLite's constraints.
  static void validateIntegrity(const Companion& c, bool isInserting) {
    std::vector<std::pair<std::string, std::string>> failures;
    layer::forEachColumn<Table>([&](const auto& def) {
      using Tr = ColumnType<typename std::decay_t<decltype(def)>::Type>;
      if (Tr::isMap || Tr::nullable) return;
      if (!(c.*def.value).present() && isInserting) {
        failures.emplace_back(def.name, layer::kRequiredMissing);
      }
    });
    if (!failures.empty()) {
      throw InvalidDataException(layer::invalidDataMessage(toString(c), failures));
    }
  }
  static bool equal(const Data& a, const Data& b) {
    bool same = true;
    layer::forEachColumn<Table>([&](const auto& def) { same = same && a.*def.field == b.*def.field; });
    return same;
  }
  static std::size_t hash(const Data& d) {
    std::size_t h = 0;
    layer::forEachColumn<Table>([&](const auto& def) {
      using T = typename std::decay_t<decltype(def)>::Type;
      h = h * 31 + std::hash<std::string>()(ColumnType<T>::show(d.*def.field));
    });
    return h;
  }
};

enum class InsertMode { insert, insertOrReplace };

// The general statements on a table, in a context.
namespace stmt {

// INSERT of the present columns; gives the new row id.
template <class Table>
Task<std::int64_t> insert(DbContext& ctx, typename Table::Companion values,
                          InsertMode mode = InsertMode::insert);
// INSERT ... ON CONFLICT (primary key) DO UPDATE SET every given column
// [WHERE updateWhere]; gives the number of rows changed (0 when the existing
// row failed updateWhere).
template <class Table>
Task<std::int64_t> insertOnConflictUpdate(DbContext& ctx, typename Table::Companion values,
                                          std::optional<SqlExpr> updateWhere = std::nullopt);
// UPDATE of the present columns of `values` where `where`; gives the count.
template <class Table>
Task<std::int64_t> update(DbContext& ctx, SqlExpr where, typename Table::Companion values);
// DELETE where `where`; gives the count.
template <class Table>
Task<std::int64_t> deleteWhere(DbContext& ctx, SqlExpr where);
// Where the rows of a select are decoded (their JSON columns parsed): on the
// database worker, which keeps the work off the app loop; or by the caller,
// for a row or two that the caller will use and free at once: a tree built on
// the worker's processor is otherwise taken apart on the loop's, one cache
// line at a time.
enum class DecodeOn { worker, caller };
// SELECT * where `where` (optional) in `order`, read as rows.
template <class Table>
Task<std::vector<typename Table::Data>> select(DbContext& ctx, std::optional<SqlExpr> where,
                                                std::vector<OrderingTerm> order = {},
                                                DecodeOn decodeOn = DecodeOn::worker);

}  // namespace stmt

// The manager of a table: a filter and an ordering over its rows and the
// operations on them.
template <class Table>
class TableManager {
 public:
  using Data = typename Table::Data;
  using Companion = typename Table::Companion;

  explicit TableManager(DbContext& ctx) : ctx_(&ctx) {}

  // Restricts the rows (ANDed with an earlier filter).
  TableManager filter(const std::function<SqlExpr(const Table&)>& f) const {
    TableManager m = *this;
    SqlExpr e = f(table_);
    m.where_ = where_ ? (*where_ && std::move(e)) : std::move(e);
    return m;
  }
  TableManager orderBy(const std::function<std::vector<OrderingTerm>(const Table&)>& f) const {
    TableManager m = *this;
    for (auto& t : f(table_)) m.order_.push_back(std::move(t));
    return m;
  }
  Task<std::vector<Data>> get() const { return stmt::select<Table>(*ctx_, where_, order_); }
  // The one matching row; fails when none or more than one matches.
  Task<Data> getSingle() const { return single(*ctx_, where_, order_); }
  // The one matching row or nullopt; fails when more than one matches.
  Task<std::optional<Data>> getSingleOrNull() const { return singleOrNull(*ctx_, where_, order_); }
  Task<std::int64_t> create(Companion values, InsertMode mode = InsertMode::insert) const {
    return stmt::insert<Table>(*ctx_, std::move(values), mode);
  }
  // UPDATE of every column but the key, WHERE key = row's; whether a row changed.
  Task<bool> replace(Data row) const { return replaceRow(*ctx_, std::move(row)); }
  Task<std::int64_t> delete_() const {
    return stmt::deleteWhere<Table>(*ctx_, where_ ? *where_ : SqlExpr{"1", {}});
  }

 private:
  static Task<Data> single(DbContext& ctx, std::optional<SqlExpr> where,
                           std::vector<OrderingTerm> order);
  static Task<std::optional<Data>> singleOrNull(DbContext& ctx, std::optional<SqlExpr> where,
                                                std::vector<OrderingTerm> order);
  static Task<bool> replaceRow(DbContext& ctx, Data row);

  DbContext* ctx_;
  Table table_;
  std::optional<SqlExpr> where_;
  std::vector<OrderingTerm> order_;
};

// ---- implementation ----

namespace layer {
std::string insertSql(const std::string& table, const std::vector<std::string>& columns,
                      InsertMode mode);
// A single-row result helper: "Bad state: No element" / "Too many elements".
[[noreturn]] void throwNoElement();
[[noreturn]] void throwTooMany();
}  // namespace layer

namespace stmt {

template <class Table>
Task<std::int64_t> insert(DbContext& ctx, typename Table::Companion values, InsertMode mode) {
  TableOps<Table>::validateIntegrity(values, true);
  auto cols = TableOps<Table>::toColumns(values);
  std::vector<std::string> names;
  std::vector<SqlValue> args;
  for (auto& [n, v] : cols) {
    names.push_back(n);
    args.push_back(std::move(v));
  }
  std::string sql = layer::insertSql(Table::tableName, names, mode);
  std::function<std::int64_t(Connection&)> job = [&](Connection& c) {
    c.execute(sql, args);
    return c.lastInsertRowId();
  };
  std::int64_t result = co_await ctx.withConnection<std::int64_t>(std::move(job));
  co_return result;
}

template <class Table>
Task<std::int64_t> insertOnConflictUpdate(DbContext& ctx, typename Table::Companion values,
                                          std::optional<SqlExpr> updateWhere) {
  TableOps<Table>::validateIntegrity(values, true);
  auto cols = TableOps<Table>::toColumns(values);
  std::vector<std::string> names;
  std::vector<SqlValue> args;
  for (auto& [n, v] : cols) {
    names.push_back(n);
    args.push_back(v);
  }
  std::string sql = layer::insertSql(Table::tableName, names, InsertMode::insert);
  sql += " ON CONFLICT(";
  for (std::size_t i = 0; i < Table::primaryKey.size(); ++i) {
    sql += (i ? ", " : "") + quoteId(Table::primaryKey[i]);
  }
  sql += ") DO UPDATE SET ";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    sql += (i ? ", " : "") + quoteId(cols[i].first) + " = ?";
    args.push_back(std::move(cols[i].second));
  }
  if (updateWhere) {
    sql += " WHERE " + updateWhere->sql;
    for (auto& a : updateWhere->args) args.push_back(std::move(a));
  }
  std::function<std::int64_t(Connection&)> job = [&](Connection& c) { return c.execute(sql, args); };
  std::int64_t result = co_await ctx.withConnection<std::int64_t>(std::move(job));
  co_return result;
}

template <class Table>
Task<std::int64_t> update(DbContext& ctx, SqlExpr where, typename Table::Companion values) {
  TableOps<Table>::validateIntegrity(values, false);
  auto cols = TableOps<Table>::toColumns(values);
  if (cols.empty()) co_return 0;
  std::string sql = "UPDATE " + quoteId(Table::tableName) + " SET ";
  std::vector<SqlValue> args;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    sql += (i ? ", " : "") + quoteId(cols[i].first) + " = ?";
    args.push_back(std::move(cols[i].second));
  }
  sql += " WHERE " + where.sql;
  for (auto& a : where.args) args.push_back(std::move(a));
  std::function<std::int64_t(Connection&)> job = [&](Connection& c) { return c.execute(sql, args); };
  std::int64_t result = co_await ctx.withConnection<std::int64_t>(std::move(job));
  co_return result;
}

template <class Table>
Task<std::int64_t> deleteWhere(DbContext& ctx, SqlExpr where) {
  std::string sql = "DELETE FROM " + quoteId(Table::tableName) + " WHERE " + where.sql;
  std::function<std::int64_t(Connection&)> job = [&](Connection& c) { return c.execute(sql, where.args); };
  std::int64_t result = co_await ctx.withConnection<std::int64_t>(std::move(job));
  co_return result;
}

template <class Table>
Task<std::vector<typename Table::Data>> select(DbContext& ctx, std::optional<SqlExpr> where,
                                                std::vector<OrderingTerm> order, DecodeOn decodeOn) {
  std::string sql = "SELECT * FROM " + quoteId(Table::tableName);
  std::vector<SqlValue> args;
  if (where) {
    sql += " WHERE " + where->sql;
    args = std::move(where->args);
  }
  for (std::size_t i = 0; i < order.size(); ++i) sql += (i ? ", " : " ORDER BY ") + order[i].sql;
  using Data = typename Table::Data;
  auto decode = [](std::vector<QueryRow>& rows) {
    std::vector<Data> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(TableOps<Table>::read(r));
    return out;
  };
  if (decodeOn == DecodeOn::caller) {
    std::function<std::vector<QueryRow>(Connection&)> job = [&](Connection& c) { return c.query(sql, args); };
    std::vector<QueryRow> rows = co_await ctx.withConnection<std::vector<QueryRow>>(std::move(job));
    co_return decode(rows);
  }
  std::function<std::vector<Data>(Connection&)> job = [&](Connection& c) {
    auto rows = c.query(sql, args);
    return decode(rows);
  };
  std::vector<Data> result = co_await ctx.withConnection<std::vector<Data>>(std::move(job));
  co_return result;
}

}  // namespace stmt

template <class Table>
Task<typename Table::Data> TableManager<Table>::single(DbContext& ctx,
                                                       std::optional<SqlExpr> where,
                                                       std::vector<OrderingTerm> order) {
  auto rows = co_await stmt::select<Table>(ctx, std::move(where), std::move(order));
  if (rows.empty()) layer::throwNoElement();
  if (rows.size() > 1) layer::throwTooMany();
  co_return std::move(rows.front());
}

template <class Table>
Task<std::optional<typename Table::Data>> TableManager<Table>::singleOrNull(
    DbContext& ctx, std::optional<SqlExpr> where, std::vector<OrderingTerm> order) {
  auto rows = co_await stmt::select<Table>(ctx, std::move(where), std::move(order));
  if (rows.size() > 1) layer::throwTooMany();
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

template <class Table>
Task<bool> TableManager<Table>::replaceRow(DbContext& ctx, Data row) {
  auto values = TableOps<Table>::toCompanion(row);
  TableOps<Table>::validateIntegrity(values, true);
  Table t;
  std::vector<SqlExpr> key;
  Companion rest = values;
  layer::forEachColumn<Table>([&](const auto& def) {
    for (const char* k : Table::primaryKey) {
      if (std::string(k) == def.name) {
        using T = typename std::decay_t<decltype(def)>::Type;
        key.push_back({quoteId(Table::tableName) + "." + quoteId(def.name) + " = ?",
                       {ColumnType<T>::toSql(row.*def.field)}});
        rest.*def.value = Value<T>::absent();
      }
    }
  });
  auto changed = co_await stmt::update<Table>(ctx, allOf(std::move(key)), std::move(rest));
  co_return changed > 0;
}

}  // namespace vellari
