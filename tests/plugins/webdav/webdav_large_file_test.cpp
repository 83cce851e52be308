// A large file through the WebDAV channel against Apache mod_dav: the
// download is handed out in the buffer it was received into, so the process
// holds the file once, not once per copy.
#include "plugins/webdav/webdav_channel.h"
#include "support/resident_memory.h"
#include "support/test_env.h"
#include "support/test_peers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

// Block i of the file: 1 MiB of bytes that differ from block to block.
std::string block(std::size_t i) {
  std::string b(1u << 20, '\0');
  for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<char>((j * 7 + i * 131 + j / 4093) & 0xFF);
  return b;
}

class WebDavLargeFileTest : public test::AppTest {};

TEST_F(WebDavLargeFileTest, ABytesDownloadHoldsTheFileOnce) {
  VELLARI_REQUIRE_PEER(env, "apache");
  constexpr std::size_t kBlocks = 64;
  constexpr std::size_t kSize = kBlocks << 20;
  test::TempDir dir;
  const std::string local = (dir.path() / "big.bin").string();
  {
    std::ofstream out(local, std::ios::binary);
    for (std::size_t i = 0; i < kBlocks; ++i) out << block(i);
  }
  const Json config = {{"endpoint", env["VELLARI_APACHE_DAV_URL"]},
                       {"username", env["VELLARI_APACHE_DAV_USER"]},
                       {"password", env["VELLARI_APACHE_DAV_PASSWORD"]},
                       {"baseDir", "/" + test::uniqueBucketName() + "/"}};
  auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
  auto channel = [&] { return std::make_shared<PathCloudDriveChannel>(config, "webdav", "u1", provider); };
  test::run([&]() -> Task<void> { co_await channel()->updateFileFromFile("large/big.bin", local); });

  const long before = test::statusKib("VmRSS");
  ASSERT_TRUE(test::resetPeakResident());
  ChannelFile file = test::run([&]() -> Task<ChannelFile> {
    ChannelFile f = co_await channel()->getFile("large/big.bin", ChannelResponseType::bytes);
    co_return f;
  });
  const long peak = test::statusKib("VmHWM");

  const Bytes* bytes = std::get_if<Bytes>(&file);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), kSize);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::string expected = block(i);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bytes->begin() + static_cast<std::ptrdiff_t>(i << 20),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << "block " << i;
  }
  // The file once, and a little for the transfer itself; a second copy of
  // the body (or a buffer moved while it grows) takes at least half as much
  // again.
  const double grown = static_cast<double>(peak - before) * 1024.0;
  EXPECT_LT(grown, 1.4 * kSize) << "the download raised the resident memory by " << grown / 1048576.0
                                << " MiB for a file of " << kSize / 1048576 << " MiB";

  test::run([&]() -> Task<void> { co_await channel()->removeDir(""); });
}

}  // namespace
}  // namespace vellari
