// The database worker: one thread that owns the one SQLite connection of the
// process and runs one job at a time. A caller's coroutine waits for its job
// and resumes on its own executor (the app loop).
#pragma once

#include "runtime/task.h"
#include "services/database/sql_connection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vellari {

class DbWorker {
 public:
  using Job = std::function<void(Connection&)>;

  // Jobs of one owner (a transaction) can claim the worker: from a claiming
  // job that succeeds until a releasing job of the same owner has run, only
  // that owner's jobs are served; everyone else's wait in the queue.
  enum class Claim { none, claim, release };

  DbWorker();
  // Stops the thread after the queued jobs and closes the connection.
  ~DbWorker();
  DbWorker(const DbWorker&) = delete;
  DbWorker& operator=(const DbWorker&) = delete;

  // Runs `job` on the worker thread and waits for it. An exception thrown by
  // the job is rethrown to the caller. Owner 0 is "no transaction".
  Task<void> submit(Job job, std::uint64_t owner = 0, Claim claim = Claim::none);

  // Runs `open` on the worker thread and keeps the connection it returns;
  // until a connection is kept every other job fails.
  Task<void> open(std::function<std::unique_ptr<Connection>()> open);

  std::uint64_t newOwner() { return ++lastOwner_; }

 private:
  struct Item {
    std::uint64_t owner;
    Claim claim;
    // Runs the job on the connection slot of the worker; false when it failed.
    std::function<bool(std::unique_ptr<Connection>&)> run;
  };
  Task<void> post(std::function<void(std::unique_ptr<Connection>&)> job, std::uint64_t owner,
                  Claim claim);
  void enqueue(Item item);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  // Jobs enqueued so far (and once more on stopping), read without the lock
  // while the worker looks for its next job; whether it sleeps on cv_.
  std::atomic<std::uint64_t> enqueued_{0};
  bool sleeping_ = false;
  std::deque<Item> queue_;
  std::uint64_t activeOwner_ = 0;
  bool stopping_ = false;
  std::uint64_t lastOwner_ = 0;
  std::unique_ptr<Connection> conn_;
  std::thread thread_;
};

}  // namespace vellari
