#include "runtime/app_loop.h"

#include <iostream>

namespace vellari {

AppLoop& AppLoop::instance() {
  // Deliberately leaked: detached tasks and singletons may still hold the
  // executor while static destructors run.
  static AppLoop* loop = new AppLoop();
  return *loop;
}

AppLoop::~AppLoop() { stop(); }

void AppLoop::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  ctx_.restart();
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      ctx_.get_executor());
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    runLoop();
  });
  threadId_ = id.get();
}

void AppLoop::runLoop() {
  // As io_context::run, except that when nothing is ready the loop looks
  // again for a moment before it sleeps: the answer of a database job or of
  // a request on the loopback connection usually comes within that moment,
  // and is then taken up without waking a sleeping thread.
  while (!ctx_.stopped()) {
    if (spinUntil([this] { return ctx_.poll() > 0 || ctx_.stopped(); }, kHandOffSpin)) continue;
    if (ctx_.run_one() == 0) return;
  }
}

void AppLoop::stop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  guard_.reset();
  ctx_.stop();
  if (std::this_thread::get_id() == threadId_) {
    thread_.detach();
  } else {
    thread_.join();
  }
  threadId_ = {};
}

bool AppLoop::onLoopThread() const { return std::this_thread::get_id() == threadId_; }

}  // namespace vellari
