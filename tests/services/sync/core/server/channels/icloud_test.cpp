/*
 * Runs the iCloud channel against a container kept in a local directory and checks the bytes
 * stored, the error codes raised and the temporary files left behind. The fixture publishes the
 * fake container through platform::current() before a test uses the channel, and the helpers run
 * one channel coroutine each to its end, so a test reads as a plain sequence. A test steers the
 * fake by choosing its not-found error or by stalling or failing transfers, then looks at the
 * returned file, the AppException or the directory on disk. The platform container and the
 * transfer timeout outlive a single fixture, so teardown resets both.
 */
#include "services/sync/core/server/channels/icloud.h"

#include "services/sync/core/server/server_test_support.h"
#include "support/deep_json.h"
#include "support/core/fake_icloud_container.h"
#include "vellari/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using test::appErrorOf;

constexpr const char* kKey = "vellari/DATA/u1/pages/p1/data.json";

class ICloudChannelTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // tempFiles() iterates this directory with the throwing iterator, so it has to exist even in a
    // test that never transfers a file.
    fs::create_directories(appSupport() / "tmp");
    container = std::make_shared<test::FakeICloudContainer>(appSupport() / "icloud");
    platform::current().icloud = container;
    channel = std::make_shared<AppleCloudChannel>("u1");
  }
  void TearDown() override {
    // The override is set through a static function and would carry over into the next test, also
    // when a test body ends early with an exception.
    AppleCloudChannel::setTransferTimeoutForTests(std::nullopt);
    platform::current().icloud.reset();
    AppTest::TearDown();
  }
  // The default asks for raw bytes, which text() can read. Passing std::nullopt is a different
  // request: it reaches the channel as no type at all and gives the decoded JSON value.
  ChannelFile get(const std::string& path, std::optional<ChannelResponseType> type = ChannelResponseType::bytes) {
    return test::run([this, path, type]() -> Task<ChannelFile> { co_return co_await channel->getFile(path, type); });
  }
  void put(const std::string& path, const std::string& text) {
    test::run([this, path, text]() -> Task<void> {
      Bytes bytes(text.begin(), text.end());
      co_await channel->updateFile(path, std::move(bytes));
    });
  }
  void del(const std::string& path) {
    test::run([this, path]() -> Task<void> { co_await channel->delFile(path); });
  }
  // Reads the container's directory without going through the channel, so a write is checked
  // independently of getFile. A file that does not exist gives an empty string, because a stream
  // that failed to open yields no characters.
  std::string stored(const std::string& path) {
    std::ifstream in(container->fileOf(kICloudContainerId, path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Files left in the temporary directory.
  std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(appSupport() / "tmp"))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }
  std::shared_ptr<test::FakeICloudContainer> container;
  std::shared_ptr<AppleCloudChannel> channel;
};

// Returns a marker when the variant holds something other than Bytes, so a wrong result kind shows
// up as a readable mismatch instead of a bad_variant_access.
std::string text(const ChannelFile& file) {
  const Bytes* bytes = std::get_if<Bytes>(&file);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not bytes>");
}

TEST_F(ICloudChannelTest, FilesRoundTripThroughTheContainerAndLeaveNoTemporaryFile) {
  put(kKey, "{\"a\":1}");
  EXPECT_EQ(stored(kKey), "{\"a\":1}");
  EXPECT_EQ(text(get(kKey)), "{\"a\":1}");
  // Plain gives bytes, not text; JSON and none give the decoded value.
  EXPECT_EQ(text(get(kKey, ChannelResponseType::plain)), "{\"a\":1}");
  // std::get throws if the channel hands out bytes here, so these two lines check the kind of the
  // result as well as its value.
  EXPECT_EQ(std::get<Json>(get(kKey, ChannelResponseType::json)), Json({{"a", 1}}));
  EXPECT_EQ(std::get<Json>(get(kKey, std::nullopt)), Json({{"a", 1}}));

  fs::path local = appSupport() / "asset.bin";
  std::ofstream(local, std::ios::binary) << std::string(3000, 'x');
  std::string assetKey = "vellari/DATA/u1/pages/p1/assets/a1";
  test::run([&]() -> Task<void> { co_await channel->updateFileFromFile(assetKey, local.string()); });
  EXPECT_EQ(stored(assetKey), std::string(3000, 'x'));

  del(kKey);
  // A read after the delete returns the missing-file value; it does not throw.
  EXPECT_TRUE(isMissingFile(get(kKey)));
  // The asset is still stored at this point, so this removes a directory that has content, and the
  // directory itself must go too.
  test::run([&]() -> Task<void> { co_await channel->removeDir("vellari/DATA/u1"); });
  EXPECT_FALSE(fs::exists(container->fileOf(kICloudContainerId, "vellari/DATA/u1")));
  EXPECT_TRUE(tempFiles().empty());
}

// A file read as JSON is outside input: one nested deeper than the app reads,
// or not JSON at all, fails the read and leaves no temporary file.
TEST_F(ICloudChannelTest, AFileReadAsJsonThatTheReaderRefusesFailsTheRead) {
  // Three ways to be refused: an array nested 60000 deep, a number beyond the range of a double,
  // and an object cut off after its brace.
  for (const std::string& bad : {test::deepArrayText(60000), std::string("{\"a\":1e999}"), std::string("{")}) {
    put(kKey, bad);
    AppException e = appErrorOf([&] { get(kKey, ChannelResponseType::json); });
    EXPECT_EQ(e.code(), "sync_icloud_service_err") << bad.substr(0, 10);
    // The same file still reads as bytes, which shows that the refusal comes from decoding and not
    // from the transfer.
    EXPECT_EQ(text(get(kKey)), bad);
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(ICloudChannelTest, OnlyTheExactNotFoundCodesReadAsAMissingFile) {
  struct Case {
    const char* code;
    const char* message;
    bool missing;
  };
  // Both the domain and the whole number have to match. Code=4 counts before a space or a closing
  // bracket, while 40 and 4097 only begin with 4 and 2570 only begins with 257. The POSIX row has
  // the wrong domain, and E_FNF is enough without any domain text.
  const Case cases[] = {
      {"E_FNF", "no such file", true},
      {"E_DOWNLOAD", "Error Domain=NSCocoaErrorDomain Code=4 \"not found\"", true},
      {"E_DOWNLOAD", "Error Domain=NSCocoaErrorDomain Code=257 \"no permission to view\"", true},
      {"E_DOWNLOAD", "(NSCocoaErrorDomain Code=4)", true},
      {"E_DOWNLOAD", "Error Domain=NSCocoaErrorDomain Code=40 \"other\"", false},
      {"E_DOWNLOAD", "Error Domain=NSCocoaErrorDomain Code=4097 \"connection\"", false},
      {"E_DOWNLOAD", "Error Domain=NSCocoaErrorDomain Code=2570", false},
      {"E_DOWNLOAD", "Error Domain=NSPOSIXErrorDomain Code=45", false},
  };
  for (const auto& c : cases) {
    // Nothing is ever stored under kKey in this test, so each read runs into the error set here.
    container->setNotFoundError(c.code, c.message);
    if (c.missing) {
      EXPECT_TRUE(isMissingFile(get(kKey))) << c.message;
    } else {
      AppException e = appErrorOf([&] { get(kKey); });
      EXPECT_EQ(e.code(), "sync_icloud_service_err") << c.message;
      EXPECT_FALSE(e.data().has_value());
    }
    EXPECT_TRUE(tempFiles().empty()) << c.message;
  }
}

TEST_F(ICloudChannelTest, DeletingAMissingFileSucceeds) {
  container->setNotFoundError("E_REMOVE", "Error Domain=NSCocoaErrorDomain Code=4 \"gone\"");
  del("vellari/DATA/u1/pages/none/data.json");
  // Same code E_REMOVE, but the number in the message is not a not-found one, so the delete has to
  // report it.
  container->setNotFoundError("E_REMOVE", "Error Domain=NSCocoaErrorDomain Code=513 \"no permission\"");
  EXPECT_EQ(appErrorOf([&] { del("vellari/DATA/u1/pages/none/data.json"); }).code(), "sync_icloud_service_err");
}

TEST_F(ICloudChannelTest, InvalidPathsFailBeforeAnyTemporaryPathOrPlatformCall) {
  // One character over the longest segment accepted: 256 fails in the list below, while 255 passes
  // in the last check of this test.
  const std::string longSegment(256, 'a');
  const std::string paths[] = {"",  "vellari//DATA", "/vellari/DATA", "vellari/DATA/", ".hidden/x",
                               "../../escaped/x", "vellari/../../../escaped/x", "a:b/c", "vellari/" + longSegment};
  for (const auto& path : paths) {
    EXPECT_EQ(appErrorOf([&] { get(path); }).code(), "sync_icloud_service_err") << path;
    EXPECT_EQ(appErrorOf([&] { put(path, "x"); }).code(), "sync_icloud_service_err") << path;
    EXPECT_EQ(appErrorOf([&] { del(path); }).code(), "sync_icloud_service_err") << path;
  }
  // An empty call list after three operations on each path shows that validation comes before the
  // container is touched.
  EXPECT_TRUE(container->calls().empty());
  // Looks in the app support directory and one level above it, where a path with parent segments
  // could have landed.
  EXPECT_FALSE(fs::exists(appSupport() / "escaped"));
  EXPECT_FALSE(fs::exists(appSupport().parent_path() / "escaped"));
  EXPECT_TRUE(isValidICloudRelativePath("vellari/DATA/u1/" + std::string(255, 'a')));
}

TEST_F(ICloudChannelTest, AnUploadThatNeverEndsTimesOutAndATransferFailureHasTheServiceCode) {
  // With one millisecond the stalled transfer ends at once instead of holding up the test for the
  // regular timeout.
  AppleCloudChannel::setTransferTimeoutForTests(std::chrono::milliseconds(1));
  container->stallTransfers(true);
  AppException timeout = appErrorOf([&] { put(kKey, "x"); });
  EXPECT_EQ(timeout.code(), "sync_icloud_service_err");
  EXPECT_EQ(timeout.message(), "iCloud upload timeout");
  EXPECT_EQ(appErrorOf([&] { get(kKey); }).code(), "sync_icloud_service_err");
  EXPECT_TRUE(tempFiles().empty());

  // Timeout and stall are lifted first, so that the next failure can come only from the transfer
  // error set below.
  AppleCloudChannel::setTransferTimeoutForTests(std::nullopt);
  container->stallTransfers(false);
  container->failTransfers(std::make_pair(std::string("E_UPLOAD"), std::string("quota exceeded")));
  AppException failed = appErrorOf([&] { put(kKey, "x"); });
  EXPECT_EQ(failed.code(), "sync_icloud_service_err");
  EXPECT_FALSE(failed.data().has_value());
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ICloudChannelTest, PingWritesReadsBackAndDeletesTheProbe) {
  const std::string probe = "vellari/DATA/u1/ping";
  EXPECT_TRUE(test::run([&]() -> Task<bool> { co_return co_await channel->ping(probe); }));
  EXPECT_FALSE(fs::exists(container->fileOf(kICloudContainerId, probe)));
  // ping reports a failed transfer as false and lets no exception out, unlike the other
  // operations.
  container->failTransfers(std::make_pair(std::string("E_UPLOAD"), std::string("offline")));
  EXPECT_FALSE(test::run([&]() -> Task<bool> { co_return co_await channel->ping(probe); }));
}

TEST_F(ICloudChannelTest, WithoutAContainerOnThisHostEveryOperationFailsWithTheServiceCode) {
  // The channel was built while a container was present, so these failures show that it looks the
  // container up when an operation runs. The fixture's own pointer keeps the fake alive.
  platform::current().icloud.reset();
  EXPECT_EQ(appErrorOf([&] { get(kKey); }).code(), "sync_icloud_service_err");
  EXPECT_EQ(appErrorOf([&] { put(kKey, "x"); }).code(), "sync_icloud_service_err");
  EXPECT_EQ(appErrorOf([&] { del(kKey); }).code(), "sync_icloud_service_err");
  EXPECT_FALSE(test::run([&]() -> Task<bool> { co_return co_await channel->ping("vellari/DATA/u1/ping"); }));
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
}  // namespace vellari
