// The table family made from the declarations of table.h: for each table
// the row record (<Name>Data), the value set (<Name>Companion), the table
// class (<Name>Table, with one column object per column), and its manager.
#pragma once

#include "services/database/table.h"

#include <array>

// This macro and the next three are column visitors: a COLUMNS list from table.h applies the one
// it is given to each (name, Type) pair. One list therefore yields the row fields, the value set,
// the column objects and the column definitions, all in the same order.
#define VL_DATA_FIELD(name, Type) Type name{};
// Fields that a caller leaves out keep a default Value. AppDatabase::init fills a companion with
// designated initializers, which C++ accepts only in declaration order, so reordering a column
// list can stop such callers from compiling.
#define VL_VALUE_FIELD(name, Type) ::vellari::Value<Type> name{};
// Reads alias_ while the table object is being constructed, so alias_ must already be initialized.
#define VL_COLUMN_OBJECT(name, Type) ::vellari::Column<Type> name{alias_, #name};
// Ties the SQL column name to the matching members of the row and the companion. Data and
// Companion are the aliases inside the table struct, so this expands only there. The trailing
// comma separates the entries and is allowed at the end of the braced tuple.
#define VL_COLUMN_DEF(name, Type) ::vellari::ColumnDef<Data, Companion, Type>{#name, &Data::name, &Companion::name},

// Name is pasted into each type name: PageTable gives PageTableData, PageTableCompanion,
// PageTableTable and PageTableTableTableManager. The trailing arguments are the key columns and
// must share one type for the std::array to be deduced. In the table struct alias_ is declared
// ahead of the column objects because members are initialized in declaration order, and the
// columns read it. The inline bodies follow the table struct because they go through TableOps of
// that type. Two table objects are equal when their aliases are.
#define VL_GENERATE_TABLE(Name, sqlName, COLUMNS, ...)                                   \
  struct Name##Data {                                                                    \
    COLUMNS(VL_DATA_FIELD)                                                               \
    Json toJson() const;                                                                 \
    std::string toString() const;                                                        \
    bool operator==(const Name##Data& o) const;                                          \
    std::size_t hashCode() const;                                                        \
  };                                                                                     \
  struct Name##Companion {                                                               \
    COLUMNS(VL_VALUE_FIELD)                                                              \
    ::vellari::Value<std::int64_t> rowid{};                                              \
    std::string toString() const;                                                        \
  };                                                                                     \
  struct Name##Table {                                                                   \
    using Data = Name##Data;                                                             \
    using Companion = Name##Companion;                                                   \
    static constexpr const char* tableName = sqlName;                                    \
    static constexpr const char* dataName = #Name "Data";                                \
    static constexpr const char* companionName = #Name "Companion";                      \
    static constexpr std::array primaryKey{__VA_ARGS__};                                 \
    static constexpr auto columnDefs() { return std::tuple{COLUMNS(VL_COLUMN_DEF)}; }    \
    explicit Name##Table(std::string alias = sqlName) : alias_(std::move(alias)) {}      \
    /* An alias of this table under another name ("excluded" in upserts). */             \
    Name##Table createAlias(std::string alias) const { return Name##Table(std::move(alias)); } \
    const std::string& aliasedName() const { return alias_; }                            \
    std::string actualTableName() const { return tableName; }                            \
    bool operator==(const Name##Table& o) const { return alias_ == o.alias_; }           \
    std::size_t hashCode() const {                                                       \
      return std::hash<std::string>()(alias_) * 31 + std::hash<std::string>()(tableName); \
    }                                                                                    \
                                                                                         \
   private:                                                                              \
    std::string alias_;                                                                  \
                                                                                         \
   public:                                                                               \
    COLUMNS(VL_COLUMN_OBJECT)                                                            \
  };                                                                                     \
  inline Json Name##Data::toJson() const { return TableOps<Name##Table>::toJson(*this); } \
  inline std::string Name##Data::toString() const {                                      \
    return TableOps<Name##Table>::toString(*this);                                       \
  }                                                                                      \
  inline bool Name##Data::operator==(const Name##Data& o) const {                        \
    return TableOps<Name##Table>::equal(*this, o);                                       \
  }                                                                                      \
  inline std::size_t Name##Data::hashCode() const { return TableOps<Name##Table>::hash(*this); } \
  inline std::string Name##Companion::toString() const {                                 \
    return TableOps<Name##Table>::toString(*this);                                       \
  }                                                                                      \
  using Name##TableTableManager = TableManager<Name##Table>;

namespace vellari {

// The column lists describe the current schema, but openAndMigrate runs the create statements only
// for a file whose user_version is 0. A changed list reaches existing files only through a
// migration step and a higher schemaVersion. The page list index also names page_table columns
// directly, so renaming one of those means changing that SQL too.
VL_GENERATE_TABLE(PageTable, "page_table", VL_PAGE_TABLE_COLUMNS, VL_PAGE_TABLE_KEY)
VL_GENERATE_TABLE(FolderTable, "folder_table", VL_FOLDER_TABLE_COLUMNS, VL_FOLDER_TABLE_KEY)
VL_GENERATE_TABLE(UserTable, "user_table", VL_USER_TABLE_COLUMNS, VL_USER_TABLE_KEY)
VL_GENERATE_TABLE(WidgetTable, "widget_table", VL_WIDGET_TABLE_COLUMNS, VL_WIDGET_TABLE_KEY)

// A new manager of each table on every access.
class AppDatabaseManager {
 public:
  // Keeps the address of the context without owning it, so the context must outlive this object.
  // Inside a transaction, build it from the DbContext handed to the action: that context submits
  // its jobs under the transaction's owner, while AppDatabase::run submits them without one.
  explicit AppDatabaseManager(DbContext& db) : db_(&db) {}
  PageTableTableTableManager pageTable() const { return PageTableTableTableManager(*db_); }
  FolderTableTableTableManager folderTable() const { return FolderTableTableTableManager(*db_); }
  UserTableTableTableManager userTable() const { return UserTableTableTableManager(*db_); }
  WidgetTableTableTableManager widgetTable() const { return WidgetTableTableTableManager(*db_); }

 private:
  DbContext* db_;
};

}  // namespace vellari
