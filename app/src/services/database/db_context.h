// Where statements run: the database itself, or a transaction that holds the
// database worker for the duration of its action.
#pragma once

#include "runtime/task.h"
#include "services/database/worker.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

class DbContext {
 public:
  virtual ~DbContext() = default;

  // Runs `job` on the database worker (after the database is open) and waits.
  virtual Task<void> run(DbWorker::Job job) = 0;

  // Runs `fn` on the worker's connection and gives back what it returns.
  template <class R>
  Task<R> withConnection(std::function<R(Connection&)> fn) {
    std::optional<R> out;
    // Named: gcc 12 mishandles callable temporaries inside co_await.
    DbWorker::Job job = [&out, &fn](Connection& c) { out.emplace(fn(c)); };
    co_await run(std::move(job));
    co_return std::move(*out);
  }

  // BEGIN, then `action`; COMMIT when it completes, ROLLBACK when it fails
  // (the failure is passed on). No other caller's statement runs in between.
  // Inside a transaction a nested call joins the outer one.
  template <class T>
  Task<T> transaction(std::function<Task<T>(DbContext&)> action) {
    if constexpr (std::is_void_v<T>) {
      co_await runTransaction(std::move(action));
    } else {
      std::optional<T> out;
      // Named: gcc 12 destroys a callable temporary inside co_await twice.
      std::function<Task<void>(DbContext&)> wrapped = [&out, action = std::move(action)](DbContext& tx) -> Task<void> {
        T value = co_await action(tx);
        out.emplace(std::move(value));
      };
      co_await runTransaction(std::move(wrapped));
      co_return std::move(*out);
    }
  }

  // A select of any SQL with bound parameters; the rows keyed by column name.
  Task<std::vector<QueryRow>> customSelect(std::string sql, std::vector<SqlValue> args = {});
  // A statement without result rows; gives the number of rows it changed.
  Task<std::int64_t> customStatement(std::string sql, std::vector<SqlValue> args = {});

 protected:
  virtual Task<void> runTransaction(std::function<Task<void>(DbContext&)> action) = 0;
};

}  // namespace vellari
