// The Dropbox client and channel against a loopback stand-in of the Dropbox
// API (tests/support/drives/fake_dropbox.h) with its API and content hosts.
#include "plugins/dropbox/dropbox_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/core/bytes_text.h"
#include "support/drives/fake_dropbox.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// The const reference lets the harness call this from its initializer list. Fields of DropboxHosts
// other than api and content keep their defaults.
DropboxHosts hostsOf(const test::FakeDropbox& dropbox) {
  DropboxHosts hosts;
  hosts.api = dropbox.apiOrigin();
  hosts.content = dropbox.contentOrigin();
  return hosts;
}

// There is no expiresAt here, so a test that wants a refresh ahead of the request adds one itself.
// A client built from this config starts again with the initial access token, even after another
// client has refreshed.
Json configOf(test::FakeDropbox& dropbox) {
  return {{"accessToken", dropbox.tokens().initialAccessToken()},
          {"refreshToken", dropbox.tokens().refreshToken()},
          {"clientId", test::FakeDropbox::kClientId}};
}

// The channels a harness makes share its provider and its fake drive, so a file written through
// one channel can be read through the next.
class DropboxHarness : public test::ChannelHarness {
 public:
  // The initializer reads the origins of dropbox_, which therefore has to be declared before
  // provider_: members are constructed in declaration order, whatever the order of this list.
  explicit DropboxHarness(DropboxLimits limits)
      : provider_(std::make_shared<const PathCloudDriveProvider>(dropboxProvider(hostsOf(dropbox_), limits))) {}
  std::shared_ptr<BaseChannel> channel() override { return make(configOf(dropbox_)); }
  // With no refresh token in the config, the client has nothing to trade for a valid access token,
  // so the refusal reaches the caller.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override {
    return make({{"accessToken", "dbx-not-a-token"}, {"clientId", test::FakeDropbox::kClientId}});
  }
  // For a 401 the requests count as 1 the refused call, 2 the token refresh and 3 the retry.
  // Request 2 is left alone, so the refresh succeeds and the second refusal falls on the retry.
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status, R"({"error_summary":"refused/"})");
    // A 401 is answered by one refresh and one retry: refuse the retry too.
    if (status == 401) faults_.answerStatus(3, status, R"({"error_summary":"invalid_access_token/"})");
  }
  // The current token is read at the time of the call, so after a refresh the list holds the new
  // token beside the initial one.
  std::vector<std::string> secrets() const override {
    return {dropbox_.tokens().initialAccessToken(), dropbox_.tokens().refreshToken(),
            dropbox_.tokens().currentAccessToken()};
  }

 private:
  std::shared_ptr<BaseChannel> make(Json config) {
    return std::make_shared<PathCloudDriveChannel>(std::move(config), "dropbox", "u1", provider_);
  }
  // Mutable because the const secrets() goes through tokens(). It stays above provider_, whose
  // initializer uses it.
  mutable test::FakeDropbox dropbox_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam param(std::string name, DropboxLimits limits, bool small) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  // The limits are captured by value because the factory runs after this function has returned.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<DropboxHarness>(limits); };
  p.chunkSize = limits.slice;
  // Three full slices and seven bytes force a short last piece, so the end of a session is tested
  // with a length that is no multiple of the slice.
  if (small) p.largeFileBytes = 3 * limits.slice + 7;
  return p;
}

// With the real limits the large file (101 MiB) goes through a session of
// four chunks; with small ones every size above one slice does.
VELLARI_PROVIDER_CHANNEL_CONFORMANCE(Dropbox, param("dropbox", DropboxLimits{}, false),
                            param("dropbox_small_slices", DropboxLimits{4096, 8192, 4096}, true));

// One fake drive serves the whole test and its call log only grows. Tests that check a single step
// note the log's length first and compare what came after it.
class DropboxClientTest : public test::AppTest {
 protected:
  // A new client knows only its config, while files and folders stay in the fake drive, so a
  // second client shows what is read back from the drive.
  std::unique_ptr<DropboxClient> client(Json config, DropboxLimits limits = {}) {
    return std::make_unique<DropboxClient>(std::move(config), hostsOf(dropbox), limits);
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. Binary mode keeps newline bytes as they are.
  fs::path fileOf(const std::string& name, const std::string& content) {
    fs::path p = appSupport() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The calls after the first `skip`, each "<path> <argument>".
  std::vector<std::string> callsSince(std::size_t skip) const {
    auto all = dropbox.calls();
    // Clamping skip to the log's size gives an empty list when skip is too large, where the bare
    // addition would form an iterator past the end.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
  }
  test::FakeDropbox dropbox;
};

// Multiplying by 31 gives 256 different bytes in a row, and the shifted term changes the sequence
// from one block of 256 to the next: byte 0 is 0, byte 256 is 1. A slice sent twice or out of
// place therefore changes the content.
std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 8));
  return content;
}

TEST_F(DropboxClientTest, SessionsFromMemoryAndFromAFile) {
  // Scaled from 100 MiB, 64 MiB and 32 MiB: one byte over the limit held in
  // memory goes up as a start of the first slice, appends while more than a
  // slice remains, and a finish with the rest; the same as a file goes up
  // chunk by chunk.
  const DropboxLimits limits{10, 6, 3};
  // From memory the 11 bytes go as 6 in the start, 3 at offset 6 and 2 at offset 9. From the file
  // they go as 3 in the start, 3 at offset 3, 3 at offset 6 and 2 at offset 9.
  const std::string content = pattern(11);
  // The last brace closes the argument object that the finish strings below open before "cursor".
  const std::string commit =
      R"("commit":{"path":"/f/x.bin","mode":"overwrite","autorename":false,"mute":true,"strict_conflict":false}})";
  struct Case {
    bool fromFile;
    std::vector<std::string> calls;
  };
  // The order of the cases matters: both use the same fake drive, which numbers its sessions on,
  // so the first gets sess1 and the second sess2. The folder is requested again in the second case
  // because that case has a new client.
  const Case cases[] = {
      {false,
       {"/2/files/create_folder_v2 {\"path\":\"/f\",\"autorename\":false}",
        "/2/files/upload_session/start {\"close\":false}",
        "/2/files/upload_session/append_v2 {\"cursor\":{\"session_id\":\"sess1\",\"offset\":6},\"close\":false}",
        "/2/files/upload_session/finish {\"cursor\":{\"session_id\":\"sess1\",\"offset\":9}," + commit}},
      {true,
       {"/2/files/create_folder_v2 {\"path\":\"/f\",\"autorename\":false}",
        "/2/files/upload_session/start {\"close\":false}",
        "/2/files/upload_session/append_v2 {\"cursor\":{\"session_id\":\"sess2\",\"offset\":3},\"close\":false}",
        "/2/files/upload_session/append_v2 {\"cursor\":{\"session_id\":\"sess2\",\"offset\":6},\"close\":false}",
        "/2/files/upload_session/finish {\"cursor\":{\"session_id\":\"sess2\",\"offset\":9}," + commit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromFile ? "file" : "bytes");
    const std::size_t before = dropbox.calls().size();
    fs::path local = fileOf("x.bin", content);
    test::run([&]() -> Task<void> {
      auto cl = client(configOf(dropbox), limits);
      if (c.fromFile) co_await cl->putFile(local.string(), "f/x.bin");
      else co_await cl->putObject("f/x.bin", bytesOfText(content));
    });
    EXPECT_EQ(callsSince(before), c.calls);
    EXPECT_EQ(dropbox.fileAt("/f/x.bin"), content);
  }
  // At the limit: one upload call.
  const std::size_t before = dropbox.calls().size();
  // Ten bytes equal the limit and still fit one request. The path has no folder, so no
  // create_folder_v2 call comes before it.
  test::run([&]() -> Task<void> { co_await client(configOf(dropbox), limits)->putObject("y.bin", bytesOfText(pattern(10))); });
  const auto calls = callsSince(before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("/2/files/upload {\"path\":\"/y.bin\""));
}

TEST_F(DropboxClientTest, ParentsAreCreatedPerLevelAndArgumentsStayAscii) {
  test::run([&]() -> Task<void> { co_await client(configOf(dropbox))->putObject("one.json", bytesOfText("1")); });
  // A file directly under the root needs no folder call, so the upload is the only entry, and
  // callsSince(1) below skips exactly that one.
  EXPECT_EQ(dropbox.calls().size(), 1u);
  test::run([&]() -> Task<void> { co_await client(configOf(dropbox))->putObject("a/b/Grüße.json", bytesOfText("g")); });
  const std::vector<std::string> expected = {
      "/2/files/create_folder_v2 {\"path\":\"/a\",\"autorename\":false}",
      "/2/files/create_folder_v2 {\"path\":\"/a/b\",\"autorename\":false}",
      "/2/files/upload {\"path\":\"/a/b/Gr\\u00fc\\u00dfe.json\",\"mode\":\"overwrite\",\"autorename\":false,"
      "\"mute\":true,\"strict_conflict\":false}"};
  EXPECT_EQ(callsSince(1), expected);
  EXPECT_EQ(dropbox.fileAt("/a/b/Grüße.json"), "g");
  // The folders exist now: a 409 to their creation is no failure.
  test::run([&]() -> Task<void> { co_await client(configOf(dropbox))->putObject("a/b/Grüße.json", bytesOfText("h")); });
  EXPECT_EQ(dropbox.fileAt("/a/b/Grüße.json"), "h");
}

TEST_F(DropboxClientTest, MissingPathsReadAsNothingAndDelete) {
  auto c = client(configOf(dropbox));
  std::optional<std::string> nothing = test::run([&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await c->getObject("no/such.json", ChannelResponseType::bytes);
    co_return test::textOf(got);
  });
  EXPECT_EQ(nothing, std::nullopt);
  // The delete has to return normally: an exception here would fail the test.
  test::run([&]() -> Task<void> { co_await c->delObject("no/such.json"); });
  // The root is the empty string, not a slash. Below, the outer slashes of rootPath and of the key
  // are trimmed before joining, so "/r/" and "/a/b/" give "/r/a/b".
  EXPECT_EQ(c->dropboxPath(""), "");
  EXPECT_EQ(client({{"rootPath", "/r/"}, {"accessToken", "t"}})->dropboxPath("/a/b/"), "/r/a/b");
}

TEST_F(DropboxClientTest, ARefreshWithoutALifetimeLastsTheDefaultFourHours) {
  // The clock stands at 05:00:00, so the expiry of 05:01:59 set below is 119 seconds away, one
  // second inside the margin.
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5));
  dropbox.tokens().setExpiresIn(std::nullopt);
  Json config = configOf(dropbox);
  config["expiresAt"] = "2026-03-04T05:01:59Z";  // within the 120 s margin
  auto c = client(config);
  test::run([&]() -> Task<void> { co_await c->putObject("t.json", bytesOfText("v")); });
  // The test expires no token in the fake drive, so the refresh comes from the config's expiresAt
  // and not from a refused request.
  EXPECT_EQ(dropbox.tokens().refreshCount(), 1u);
  EXPECT_EQ(c->cachedAccessToken(), dropbox.tokens().currentAccessToken());
  // Four hours are 14400 seconds; the cached expiry lies 60 seconds before that, at 14340.
  EXPECT_EQ(c->cachedExpiresAt(), Clock::now() + std::chrono::seconds(14340));
  EXPECT_EQ(dropbox.fileAt("/t.json"), "v");
}

}  // namespace
}  // namespace vellari
