/*
 * Runs database jobs one at a time on a thread that alone touches the connection. A submitted job
 * becomes a queued item whose closure holds the waiting coroutine's handler; the thread runs the
 * item and posts the outcome back to that handler's executor. The mutex guards the queue, the
 * claiming owner and the stop and sleep flags, while the counter of enqueued jobs lets the thread
 * notice new work without the lock.
 */
#include "services/database/worker.h"

#include "runtime/spin_wait.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace vellari {

DbWorker::DbWorker() { thread_ = std::thread([this] { loop(); }); }

DbWorker::~DbWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The loop ends only on an empty queue, so a claim held now would keep other owners' waiting
    // jobs, and with them the join below, from finishing.
    activeOwner_ = 0;
    enqueued_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DbWorker::enqueue(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    enqueued_.fetch_add(1, std::memory_order_release);
    wake = sleeping_;
  }
  // A worker that is still looking for work sees the counter move.
  if (wake) cv_.notify_all();
}

void DbWorker::loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      std::deque<Item>::iterator it;
      // Leaves `it` at the job to serve next: the oldest one, or under a claim the oldest of the
      // claiming owner. It must run with the lock held, and `it` is good only until the lock is
      // given up.
      auto servable = [&] {
        if (activeOwner_ == 0) {
          it = queue_.begin();
        } else {
          it = std::find_if(queue_.begin(), queue_.end(),
                            [&](const Item& i) { return i.owner == activeOwner_; });
        }
        return it != queue_.end() || (stopping_ && queue_.empty());
      };
      if (!servable()) {
        // The caller's next job usually follows within moments of the last
        // answer: look for it a little before sleeping.
        const std::uint64_t seen = enqueued_.load(std::memory_order_relaxed);
        // Enqueue needs the lock to add the very job looked for here. `it` may be stale after
        // this, but the wait below calls servable before it sleeps.
        lock.unlock();
        spinUntil([&] { return enqueued_.load(std::memory_order_acquire) != seen; }, kHandOffSpin);
        lock.lock();
        // Set under the lock, so an enqueue either sees the flag and notifies, or has pushed its
        // job before and the wait's first check finds it.
        sleeping_ = true;
        cv_.wait(lock, servable);
        sleeping_ = false;
      }
      if (it == queue_.end()) break;
      item = std::move(*it);
      queue_.erase(it);
    }
    bool ok = item.run(conn_);
    std::lock_guard lock(mu_);
    // A claiming job that failed leaves the worker open to all owners; a release takes effect even
    // when its job failed.
    if (item.claim == Claim::claim && ok) activeOwner_ = item.owner;
    if (item.claim == Claim::release && activeOwner_ == item.owner) activeOwner_ = 0;
  }
  conn_.reset();
}

Task<void> DbWorker::submit(Job job, std::uint64_t owner, Claim claim) {
  return post(
      [job = std::move(job)](std::unique_ptr<Connection>& conn) {
        if (!conn) throw std::runtime_error("the database connection is not open");
        job(*conn);
      },
      owner, claim);
}

Task<void> DbWorker::open(std::function<std::unique_ptr<Connection>()> open) {
  return post([open = std::move(open)](std::unique_ptr<Connection>& conn) { conn = open(); }, 0,
              Claim::none);
}

Task<void> DbWorker::post(std::function<void(std::unique_ptr<Connection>&)> job,
                          std::uint64_t owner, Claim claim) {
  // The completion carries the job's failure; use_awaitable rethrows it in
  // the caller.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [this, owner, claim](auto handler, std::function<void(std::unique_ptr<Connection>&)> job) {
        using Handler = decltype(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // std::function needs a copyable closure and the handler can only be moved, so the closure
        // shares it through a pointer.
        auto h = std::make_shared<Handler>(std::move(handler));
        enqueue(Item{owner, claim, [job = std::move(job), h, work](std::unique_ptr<Connection>& c) mutable {
                       std::exception_ptr error;
                       try {
                         job(c);
                       } catch (...) {
                         error = std::current_exception();
                       }
                       // Resume the caller on its own executor, never here.
                       asio::post(work.get_executor(), [h, error]() mutable { std::move (*h)(error); });
                       work.reset();
                       return !error;
                     }});
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace vellari
