#include "utils/piece_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vellari {

namespace {

// The size of a piece, and how many wait at most.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kWaiting = 4;

}  // namespace

// The pieces on their way to the writing thread, and what it reports back.
struct BackgroundPieceWriter::Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> waiting;
  // Emptied pieces, given back for the next ones.
  std::vector<std::vector<std::uint8_t>> spare;
  bool writing = false;
  bool stopping = false;
  std::exception_ptr failure;
  std::thread thread;
};

BackgroundPieceWriter::BackgroundPieceWriter(Output out)
    : out_(std::move(out)), queue_(std::make_unique<Queue>()) {}

BackgroundPieceWriter::~BackgroundPieceWriter() { stop(); }

void BackgroundPieceWriter::stop() {
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

void BackgroundPieceWriter::write(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    if (queue_->failure) std::rethrow_exception(queue_->failure);
  }
  while (size > 0) {
    if (filling_.capacity() < kPiece) filling_.reserve(kPiece);
    const std::size_t take = std::min(size, kPiece - filling_.size());
    filling_.insert(filling_.end(), data, data + take);
    data += take;
    size -= take;
    if (filling_.size() == kPiece) handOn();
  }
}

void BackgroundPieceWriter::handOn() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  q.changed.wait(hold, [&] { return q.failure || q.waiting.size() < kWaiting; });
  if (q.failure) std::rethrow_exception(q.failure);
  if (!q.thread.joinable()) {
    try {
      q.thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the piece is written here.
      hold.unlock();
      out_(filling_.data(), filling_.size());
      filling_.clear();
      return;
    }
  }
  q.waiting.push_back(std::move(filling_));
  filling_ = std::vector<std::uint8_t>();
  if (!q.spare.empty()) {
    filling_ = std::move(q.spare.back());
    q.spare.pop_back();
  }
  hold.unlock();
  q.changed.notify_all();
}

// The writing thread: the pieces in their order, until the writer goes.
void BackgroundPieceWriter::run() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  for (;;) {
    q.changed.wait(hold, [&] { return q.stopping || !q.waiting.empty(); });
    // Dropped: what still waits is of no use.
    if (q.stopping) return;
    std::vector<std::uint8_t> piece = std::move(q.waiting.front());
    q.waiting.pop_front();
    q.writing = true;
    const bool failed = q.failure != nullptr;
    hold.unlock();
    std::exception_ptr failure;
    if (!failed) {
      try {
        out_(piece.data(), piece.size());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    piece.clear();
    hold.lock();
    if (failure) q.failure = failure;
    q.writing = false;
    q.spare.push_back(std::move(piece));
    q.changed.notify_all();
  }
}

// Waits until every piece handed on is written; raises a failure of one.
void BackgroundPieceWriter::settle() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  q.changed.wait(hold, [&] { return q.waiting.empty() && !q.writing; });
  if (q.failure) std::rethrow_exception(q.failure);
}

void BackgroundPieceWriter::drop() {
  settle();
  filling_.clear();
}

void BackgroundPieceWriter::finish() {
  settle();
  out_(filling_.data(), filling_.size());
  filling_.clear();
}

}  // namespace vellari
