// Bytes written out on a thread of their own while the caller goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vellari {

// `write` gathers the bytes into pieces of a MiB and hands each full piece
// to the writing thread (started with the first one), which passes it to
// `out`; when a few pieces already wait, the write waits for room. What `out`
// raises for a piece comes back from a later `write`, `drop` or `finish`,
// and every call after it raises it again. Content of less than one piece
// never starts a thread: `finish` passes it to `out` itself. Where no thread
// can be started, each piece goes to `out` on the caller's thread.
// Dropped before `finish`, it stops the thread and leaves what still waits
// unwritten. One caller thread only.
class BackgroundPieceWriter {
 public:
  using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;

  explicit BackgroundPieceWriter(Output out);
  ~BackgroundPieceWriter();
  BackgroundPieceWriter(const BackgroundPieceWriter&) = delete;
  BackgroundPieceWriter& operator=(const BackgroundPieceWriter&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  // Waits for the pieces handed on, then forgets the bytes gathered since
  // (the output starts over: the caller empties what it writes to).
  void drop();
  // Waits for the pieces handed on, then passes the rest to `out` here.
  void finish();

 private:
  struct Queue;
  void handOn();
  void run();
  void settle();
  void stop();
  Output out_;
  std::vector<std::uint8_t> filling_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace vellari
