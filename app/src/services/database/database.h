// The local database: one AppDatabase per process around one connection on
// the database worker. The file is opened, versioned and repaired by the
// first statement that any caller issues, and never closed; a failed opening
// fails that statement and every later one with the same error.
#pragma once

#include "runtime/async.h"
#include "services/database/database_g.h"
#include "services/database/db_context.h"

#include <atomic>
#include <memory>
#include <string>

namespace vellari {

class AppDatabase : public DbContext {
 public:
  static constexpr int schemaVersion = 2;
  static constexpr const char* fileName = "database.sqlite";

  // Makes the object; opens nothing.
  AppDatabase();
  ~AppDatabase() override;
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // Creates the built-in account "localuser" when the account table is
  // empty. Start-up awaits it; its failure is passed on.
  Task<void> init();

  // Makes every commit so far survive a power loss. A commit waits for no
  // sync of the disk (it survives a crash of the process, but the last
  // commits may be lost with the power): call this before writing a file
  // outside the database that speaks for rows committed. Not inside a
  // transaction; fails with SQLite's error when the disk cannot be synced.
  Task<void> makeDurable();

  // A new holder of the four table managers on every call.
  AppDatabaseManager managers() { return AppDatabaseManager(*this); }

  Task<void> run(DbWorker::Job job) override;

  // True once the widget table's key was found right, found missing, or rebuilt.
  bool widgetKeyChecked() const { return widgetKeyChecked_.load(); }

  // The statements of the schema, in creation order.
  static std::vector<std::string> schemaStatements();

  const PageTableTable pageTable;
  const FolderTableTable folderTable;
  const UserTableTable userTable;
  const WidgetTableTable widgetTable;

 protected:
  Task<void> runTransaction(std::function<Task<void>(DbContext&)> action) override;

 private:
  class Transaction;
  Task<void> ensureOpen();
  Task<bool> openConnection();

  std::unique_ptr<DbWorker> worker_;
  SharedPending<bool> opening_;
  std::atomic<bool> widgetKeyChecked_{false};
};

// The process-wide database, made on first use.
AppDatabase& database();

// Closes and forgets the process-wide database so that the next use opens the
// file again (tests, which give each test its own directory).
void resetDatabaseForTests();

}  // namespace vellari
