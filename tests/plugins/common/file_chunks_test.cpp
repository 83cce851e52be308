/*
 * Checks reading a file in chunks of a fixed size and handing them to an asynchronous callback
 * with their offset and part number. The tests collect what the callback receives and compare it
 * with the expected chunks, or make the callback or the opening fail. forEachFileChunk is a
 * coroutine, so test::run drives it to its end; the callbacks capture locals by reference, so
 * those must outlive the run.
 */
#include "plugins/common/file_chunks.h"

#include "support/test_env.h"

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <stdexcept>

namespace vellari {
namespace {

namespace fs = std::filesystem;

struct Chunk {
  std::uint64_t offset;
  int part;
  std::size_t size;
  bool operator==(const Chunk&) const = default;
};

class FileChunksTest : public test::AppTest {
 protected:
  // Writes a patterned file named by its size, so a second call with the same size overwrites the
  // first. The i / 256 term shifts the pattern from block to block (byte 0 is 0, byte 256 is 1),
  // so that swapped or repeated chunks show in the joined text.
  std::string file(std::size_t size) {
    fs::path p = appSupport() / ("f" + std::to_string(size));
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Counts this process's open descriptors, including the one the directory iterator itself holds.
  // That extra one is in both counts and cancels out.
  static std::size_t openFiles() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }
};

TEST_F(FileChunksTest, EveryChunkButTheLastIsFull) {
  const std::size_t c = 1000;
  // Part numbers start at 1, offsets at 0. An empty file gives no call at all; 2999 bytes give
  // chunks of 1000, 1000 and 999.
  struct Case {
    std::size_t size;
    std::vector<Chunk> chunks;
  } cases[] = {
      {0, {}},
      {1, {{0, 1, 1}}},
      {c, {{0, 1, c}}},
      {c + 1, {{0, 1, c}, {c, 2, 1}}},
      {3 * c - 1, {{0, 1, c}, {c, 2, c}, {2 * c, 3, c - 1}}},
  };
  for (const auto& k : cases) {
    std::string path = file(k.size);
    std::vector<Chunk> seen;
    std::string joined;
    FileChunkCallback cb = [&](std::uint64_t offset, int part, std::string bytes) -> Task<void> {
      seen.push_back({offset, part, bytes.size()});
      joined += bytes;
      co_return;
    };
    test::run([&]() -> Task<void> { co_await forEachFileChunk(path, cb, c); });
    EXPECT_EQ(seen, k.chunks) << k.size;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(joined, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())) << k.size;
  }
}

// A pipe hands its bytes over in the pieces they were written in; the reader
// still delivers full chunks, so that uploads in parts get fixed boundaries.
TEST_F(FileChunksTest, ChunksAreFullWhenTheFileDeliversShortReads) {
  const std::string fifo = (appSupport() / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 1500 bytes in all. The first chunk needs six whole pieces, 900 bytes, and 100 bytes of the
  // seventh, so one read can't fill it.
  const std::size_t piece = 150, pieces = 10;
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < pieces; ++i) {
      std::string bytes(piece, static_cast<char>('a' + i));
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      // The next piece only once the reader has taken this one: every read
      // of the reader returns at most one piece.
      int pending = 1;
      while (pending > 0 && ::ioctl(fd, FIONREAD, &pending) == 0) std::this_thread::yield();
    }
    ::close(fd);
  });
  std::vector<std::size_t> sizes;
  FileChunkCallback cb = [&](std::uint64_t, int, std::string bytes) -> Task<void> {
    sizes.push_back(bytes.size());
    co_return;
  };
  test::run([&]() -> Task<void> { co_await forEachFileChunk(fifo, cb, 1000); });
  // A thread that is still joinable when destroyed ends the program.
  writer.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 500}));
}

TEST_F(FileChunksTest, AFailingCallbackStopsTheReadingAndClosesTheFile) {
  std::string path = file(5000);
  // Taken after file() has closed its stream, so that the stream isn't counted.
  const std::size_t before = openFiles();
  int calls = 0;
  FileChunkCallback cb = [&](std::uint64_t, int part, std::string) -> Task<void> {
    // Counted before the throw, so the failing call is included; parts 3 to 5 are not delivered.
    ++calls;
    if (part == 2) throw std::runtime_error("upload of part 2 failed");
    co_return;
  };
  try {
    test::run([&]() -> Task<void> { co_await forEachFileChunk(path, cb, 1000); });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "upload of part 2 failed");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(openFiles(), before);
}

TEST_F(FileChunksTest, AMissingFileFails) {
  FileChunkCallback cb = [](std::uint64_t, int, std::string) -> Task<void> { co_return; };
  std::string path = (appSupport() / "absent").string();
  EXPECT_THROW(test::run([&]() -> Task<void> { co_await forEachFileChunk(path, cb, 10); }), fs::filesystem_error);
}

}  // namespace
}  // namespace vellari
