#include "services/database/database.h"

#include "runtime/attempt.h"
#include "services/pathservice/local.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/utils.h"
#include "vellari/platform/platform.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace vellari {

namespace fs = std::filesystem;

namespace {

const char* const kWidgetTable = "widget_table";

// SQLite caps this at its own build's limit (2 GB in Debian's).
constexpr std::int64_t kDatabaseMmapBytes = std::int64_t(1) << 40;

// SQLite's temporary directory is process-wide: set it only while no
// connection of ours is being opened concurrently.
void setSqliteTempDirectory(const std::string& dir) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  fs::create_directories(dir, ec);
  char* old = sqlite3_temp_directory;
  sqlite3_temp_directory = sqlite3_mprintf("%s", dir.c_str());
  sqlite3_free(old);
}

// Creates the file private to the user before SQLite opens it; SQLite gives
// its journal the same permissions.
void createPrivateFile(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw SqliteException(SQLITE_CANTOPEN, "unable to open database file: " + path);
  }
  ::close(fd);
}

std::int64_t pragmaInt(Connection& c, const std::string& pragma) {
  auto rows = c.query("PRAGMA " + pragma);
  if (rows.empty() || rows[0].values().empty()) return 0;
  const auto& v = rows[0].values()[0];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return 0;
}

// Runs `body` between BEGIN and COMMIT; ROLLBACK and rethrow on failure.
template <class Fn>
void inTransaction(Connection& c, Fn&& body) {
  c.exec("BEGIN");
  try {
    body();
    c.exec("COMMIT");
  } catch (...) {
    if (c.inTransaction()) c.exec("ROLLBACK");
    throw;
  }
}

std::string widgetTableSqlNamed(const std::string& name) {
  auto sql = TableOps<WidgetTableTable>::createSql();
  // The same definition under another name.
  auto at = sql.find(quoteId(kWidgetTable));
  return sql.replace(at, quoteId(kWidgetTable).size(), quoteId(name));
}

// Rebuilds widget_table under its current definition and keeps its rows, by
// SQLite's procedure for changing a table's definition.
void rebuildWidgetTable(Connection& c) {
  bool foreignKeys = pragmaInt(c, "foreign_keys") != 0;
  bool legacyAlter = pragmaInt(c, "legacy_alter_table") != 0;
  if (foreignKeys) c.exec("PRAGMA foreign_keys = OFF;");
  const std::string tmp = std::string("tmp_for_copy_") + kWidgetTable;
  std::string columns;
  TableOps<WidgetTableTable>::forEach([&](const char* name) {
    columns += (columns.empty() ? "" : ", ") + quoteId(name);
  });
  try {
    inTransaction(c, [&] {
      std::vector<std::string> recreate;
      for (auto& row :
           c.query("SELECT type, name, sql FROM sqlite_master WHERE tbl_name = ?;", {kWidgetTable})) {
        const auto& sql = row["sql"];
        if (isSqlNull(sql)) continue;
        auto type = row.text("type");
        if (type == "index" || type == "trigger" || type == "view") {
          recreate.push_back(std::get<std::string>(sql));
        }
      }
      c.exec(widgetTableSqlNamed(tmp));
      c.execute("INSERT INTO " + quoteId(tmp) + " (" + columns + ") SELECT " + columns +
                " FROM " + quoteId(kWidgetTable) + ";");
      c.exec("DROP TABLE " + quoteId(kWidgetTable) + ";");
      if (!legacyAlter) {
        try {
          c.exec("pragma legacy_alter_table = 1;");
        } catch (const SqliteException&) {
          for (auto& row : c.query("SELECT name, sql FROM sqlite_master WHERE type = 'view';")) {
            recreate.push_back(row.text("sql"));
            c.exec("DROP VIEW " + quoteId(row.text("name")) + ";");
          }
        }
      }
      c.exec("ALTER TABLE " + quoteId(tmp) + " RENAME TO " + quoteId(kWidgetTable) + ";");
      if (!legacyAlter) c.exec("pragma legacy_alter_table = 0;");
      for (const auto& sql : recreate) c.exec(sql);
    });
  } catch (...) {
    if (foreignKeys) c.exec("PRAGMA foreign_keys = ON;");
    throw;
  }
  if (foreignKeys) c.exec("PRAGMA foreign_keys = ON;");
}

// The repair before open: an older build keyed widget_table on id alone.
void ensureWidgetTableCompositePrimaryKey(Connection& c, std::atomic<bool>& checked) {
  if (checked.load()) return;
  auto rows = c.query("PRAGMA table_info(\"widget_table\")");
  if (rows.empty()) {
    checked = true;
    return;
  }
  std::map<std::string, std::int64_t> pk;
  for (const auto& r : rows) pk[r.text("name")] = r.integer("pk");
  if (pk.count("id") && pk["id"] == 1 && pk.count("uid") && pk["uid"] == 2) {
    checked = true;
    return;
  }
  loger().info("[database] rebuild widget_table primary key to (id, uid)");
  inTransaction(c, [&] {
    c.exec("DROP TABLE IF EXISTS \"widget_table__new\"");
    c.exec(
        "CREATE TABLE \"widget_table__new\" (\"id\" TEXT NOT NULL, \"uid\" TEXT NOT NULL, "
        "\"ctime\" TEXT NOT NULL, \"utime\" TEXT NOT NULL, \"data\" TEXT NOT NULL, "
        "PRIMARY KEY (\"id\", \"uid\"))");
    c.exec(
        "INSERT INTO \"widget_table__new\" (\"id\", \"uid\", \"ctime\", \"utime\", \"data\") "
        "SELECT \"id\", \"uid\", \"ctime\", \"utime\", \"data\" FROM \"widget_table\"");
    c.exec("DROP TABLE \"widget_table\"");
    c.exec("ALTER TABLE \"widget_table__new\" RENAME TO \"widget_table\"");
  });
  checked = true;
}

// The page list reads each page's title out of its content: kept in an
// index in the list's order, with the columns the list shows, the list
// reads neither the contents nor the table (see queryLitePagesDB, which
// names exactly this expression). The table definitions stay as they are.
const char* const kPageListIndexSql =
    "CREATE INDEX IF NOT EXISTS \"page_table_list\" ON \"page_table\" (\"uid\", \"utime\", "
    "page_title_holder(\"content\"), \"id\", \"pid\", \"type\", \"pined\", \"ctime\")";

// Write-ahead logging, where the file system allows it: a commit then
// appends to the log and syncs nothing, and the log reaches the file in
// checkpoints. A crash of the process loses nothing; a power loss may lose
// the last commits (AppDatabase::makeDurable, before a file outside the
// database speaks for them). Without the log the default FULL stays.
void useWriteAheadLog(Connection& c) {
  auto rows = c.query("PRAGMA journal_mode = WAL");
  if (rows.empty() || rows[0].values().empty()) return;
  const auto* mode = std::get_if<std::string>(&rows[0].values()[0]);
  if (mode && toLowerAscii(*mode) == "wal") c.exec("PRAGMA synchronous = NORMAL");
}

// Opens the file and brings it to the current schema version; runs on the
// database worker before any other statement.
std::unique_ptr<Connection> openAndMigrate(const std::string& path, const std::string& tempDir,
                                           std::atomic<bool>& widgetKeyChecked) {
  setSqliteTempDirectory(tempDir);
  createPrivateFile(path);
  auto conn = std::make_unique<Connection>(path);
  auto& c = *conn;
  // Pages are read through a memory map of the file (as far as SQLite maps
  // one): a statement that needs one column of a large row then follows the
  // row's overflow chain in place instead of copying every page of it.
  c.exec("PRAGMA mmap_size = " + std::to_string(kDatabaseMmapBytes));
  useWriteAheadLog(c);
  std::int64_t previous = pragmaInt(c, "user_version");
  if (previous == 0) {
    for (const auto& sql : AppDatabase::schemaStatements()) c.exec(sql);
  } else if (previous != AppDatabase::schemaVersion) {
    if (previous < 2) rebuildWidgetTable(c);
  }
  ensureWidgetTableCompositePrimaryKey(c, widgetKeyChecked);
  if (previous != AppDatabase::schemaVersion) {
    c.exec("PRAGMA user_version = " + std::to_string(AppDatabase::schemaVersion) + ";");
  }
  // A file without the page table (an older or a damaged one) opens as it
  // is; page queries then fail with SQLite's error.
  if (!c.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'page_table'").empty()) {
    c.exec(kPageListIndexSql);
  }
  return conn;
}

// Everything committed so far reaches the disk: a checkpoint syncs the log
// and then the file. When a reader of another connection holds back part
// of the log, the log itself is synced, which keeps those commits as well.
void makeCommitsDurable(Connection& c) {
  if (c.inTransaction()) throw std::logic_error("makeDurable inside a transaction");
  auto rows = c.query("PRAGMA wal_checkpoint(PASSIVE)");
  if (rows.empty() || rows[0].values().size() < 3) return;
  const auto& v = rows[0].values();
  const auto* logFrames = std::get_if<std::int64_t>(&v[1]);
  const auto* done = std::get_if<std::int64_t>(&v[2]);
  // -1 and -1: not in WAL mode, where every commit syncs on its own.
  if (!logFrames || !done || *logFrames < 0 || *done >= *logFrames) return;
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) c.fail(rc);
  if (log && log->pMethods) {
    rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) throw SqliteException(rc, "syncing the database log failed");
  }
}

}  // namespace

class AppDatabase::Transaction : public DbContext {
 public:
  Transaction(DbWorker& worker, std::uint64_t owner) : worker_(worker), owner_(owner) {}
  Task<void> run(DbWorker::Job job) override { return worker_.submit(std::move(job), owner_); }

 protected:
  Task<void> runTransaction(std::function<Task<void>(DbContext&)> action) override {
    co_await action(*this);
  }

 private:
  DbWorker& worker_;
  std::uint64_t owner_;
};

AppDatabase::AppDatabase() : worker_(std::make_unique<DbWorker>()) {}

AppDatabase::~AppDatabase() = default;

std::vector<std::string> AppDatabase::schemaStatements() {
  return {TableOps<PageTableTable>::createSql(), TableOps<FolderTableTable>::createSql(),
          TableOps<UserTableTable>::createSql(), TableOps<WidgetTableTable>::createSql()};
}

Task<bool> AppDatabase::openConnection() {
  std::string dir = co_await localPathService().getAppDocumentsDirectory();
  loger().info("[database path] " + dir);
  std::string path = (fs::path(dir) / fileName).string();
  std::string tempDir = platform::current().systemInfo->temporaryDirectory();
  std::atomic<bool>* flag = &widgetKeyChecked_;
  // A named callable: gcc 12 destroys a capturing temporary in a co_await
  // expression twice.
  std::function<std::unique_ptr<Connection>()> open = [path, tempDir, flag] {
    return openAndMigrate(path, tempDir, *flag);
  };
  co_await worker_->open(std::move(open));
  co_return true;
}

Task<void> AppDatabase::ensureOpen() {
  auto open = [this] { return openConnection(); };
  co_await opening_.get(open);
}

Task<void> AppDatabase::run(DbWorker::Job job) {
  co_await ensureOpen();
  co_await worker_->submit(std::move(job));
}

Task<void> AppDatabase::runTransaction(std::function<Task<void>(DbContext&)> action) {
  co_await ensureOpen();
  auto owner = worker_->newOwner();
  DbWorker::Job begin = [](Connection& c) { c.exec("BEGIN"); };
  co_await worker_->submit(std::move(begin), owner, DbWorker::Claim::claim);
  Transaction tx(*worker_, owner);
  auto runAction = [&] { return action(tx); };
  Attempt<void> done = co_await attempt(runAction);
  if (!done.ok()) {
    try {
      DbWorker::Job rollback = [](Connection& c) {
        if (c.inTransaction()) c.exec("ROLLBACK");
      };
      co_await worker_->submit(std::move(rollback), owner, DbWorker::Claim::release);
    } catch (...) {
      // The action's failure is the one the caller needs to see.
    }
    done.rethrow();
  }
  DbWorker::Job commit = [](Connection& c) {
    try {
      c.exec("COMMIT");
    } catch (...) {
      if (c.inTransaction()) c.exec("ROLLBACK");
      throw;
    }
  };
  co_await worker_->submit(std::move(commit), owner, DbWorker::Claim::release);
}

Task<void> AppDatabase::makeDurable() {
  DbWorker::Job job = [](Connection& c) { makeCommitsDurable(c); };
  co_await run(std::move(job));
}

Task<void> AppDatabase::init() {
  auto rows = co_await managers().userTable().get();
  if (!rows.empty()) co_return;
  std::string t = getTimeNow();
  Json info = Json::object();
  info["nickname"] = "";
  info["secret"] = genStrID();
  Json data = Json::object();
  data["account_id"] = "localuser";
  data["info"] = std::move(info);
  data["ctime"] = t;
  data["utime"] = t;
  UserTableCompanion values{.id = "localuser", .ctime = t, .utime = t, .data = std::move(data)};
  co_await managers().userTable().create(std::move(values));
}

namespace {
AppDatabase*& instanceSlot() {
  // Deliberately leaked: the connection is never closed, and the worker may
  // still be referenced while static destructors run.
  static AppDatabase* db = nullptr;
  return db;
}
std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

AppDatabase& database() {
  std::lock_guard lock(instanceMutex());
  auto& slot = instanceSlot();
  if (!slot) slot = new AppDatabase();
  return *slot;
}

void resetDatabaseForTests() {
  std::lock_guard lock(instanceMutex());
  auto& slot = instanceSlot();
  delete slot;
  slot = nullptr;
}

}  // namespace vellari
