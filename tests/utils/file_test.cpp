#include "utils/file.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// `size` bytes that differ from one position to the next (and from one
// MiB to the next), so a piece written twice, dropped or out of order shows.
std::string patterned(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void writeIn(BackgroundAtomicFileWriter& file, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    file.write(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n);
  }
}

// The names in `dir`, the temporary files included.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

// Sizes around the writing thread's piece (a MiB) and past the writeback's
// steps, in writes of sizes that neither divide nor match a piece.
TEST(BackgroundAtomicFileWriter, CommitsExactlyWhatWasWritten) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {0, 1},          {1, 1},          {100'000, 4096},  {1u << 20, 16384}, {(1u << 20) + 1, 16384},
      {(1u << 20) - 1, 1u << 20}, {(5u << 20) + 7, 262144 + 3}, {(41u << 20) + 13, 3u << 20},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path target = dir.path() / "asset";
    writeFileAtomically(target.string(), "old content");
    const std::string content = patterned(c.size, static_cast<unsigned>(c.size));
    {
      BackgroundAtomicFileWriter file(target.string());
      writeIn(file, content, c.piece);
      // Nothing shows under the name before the commit.
      EXPECT_EQ(readFileIfExists(target.string()), "old content");
      file.commit();
    }
    EXPECT_TRUE(readFileIfExists(target.string()) == content);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"asset"});
  }
}

// A restart drops everything before it, wherever the writing thread was;
// a writer dropped without a commit leaves the old file and no temporary one.
TEST(BackgroundAtomicFileWriter, RestartsAndDropsLeaveOnlyWhatWasCommitted) {
  test::TempDir dir;
  const fs::path target = dir.path() / "asset";
  writeFileAtomically(target.string(), "old content");
  const std::string first = patterned((3u << 20) + 5, 1), second = patterned((2u << 20) + 9, 2);
  {
    BackgroundAtomicFileWriter dropped(target.string());
    writeIn(dropped, first, 65536);
  }
  EXPECT_EQ(readFileIfExists(target.string()), "old content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"asset"});

  for (std::size_t before : {std::size_t{10}, std::size_t{1u << 20}, first.size()}) {
    SCOPED_TRACE(before);
    BackgroundAtomicFileWriter file(target.string());
    writeIn(file, first.substr(0, before), 16384);
    file.restart();
    writeIn(file, second, 100'000);
    file.commit();
    EXPECT_TRUE(readFileIfExists(target.string()) == second);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"asset"});
  }
}

// A write that fails on the writing thread (the file may grow no further)
// comes back from a later call, every call after it raises it too, and the
// old file stays as it was with no temporary file left.
TEST(BackgroundAtomicFileWriter, AFailedWriteOfTheThreadIsRaisedByTheCaller) {
  test::TempDir dir;
  const fs::path target = dir.path() / "asset";
  writeFileAtomically(target.string(), "old content");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 2u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string content = patterned(12u << 20);
  bool raisedByWrite = false, raisedByCommit = false;
  {
    BackgroundAtomicFileWriter file(target.string());
    try {
      writeIn(file, content, 262144);
    } catch (const fs::filesystem_error&) {
      raisedByWrite = true;
    }
    try {
      file.commit();
    } catch (const fs::filesystem_error&) {
      raisedByCommit = true;
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(raisedByWrite);
  EXPECT_TRUE(raisedByCommit);
  EXPECT_EQ(readFileIfExists(target.string()), "old content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"asset"});
}

}  // namespace
}  // namespace vellari
