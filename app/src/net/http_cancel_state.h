// Internal: the shared state behind HttpCancelToken.
#pragma once

#include "net/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace vellari {

// Running transfers register a callback that aborts them; `cancel` posts each
// one to the executor it was registered with, so the abort always runs on the
// loop that owns the transfer, whichever thread cancels.
struct HttpCancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::pair<boost::asio::any_io_executor, std::function<void()>>> waiters;

  void cancel() {
    decltype(waiters) taken;
    {
      std::lock_guard lock(mu);
      if (cancelled.exchange(true)) return;
      taken.swap(waiters);
    }
    for (auto& [id, entry] : taken) boost::asio::post(entry.first, std::move(entry.second));
  }

  // 0 when already cancelled (the callback is not kept).
  std::uint64_t add(boost::asio::any_io_executor exec, std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (cancelled) return 0;
    auto id = nextId++;
    waiters.emplace(id, std::make_pair(std::move(exec), std::move(fn)));
    return id;
  }

  void removeWaiter(std::uint64_t id) {
    std::lock_guard lock(mu);
    waiters.erase(id);
  }
};

}  // namespace vellari
