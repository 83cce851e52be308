// The Google Drive client and channel against a loopback stand-in of Drive
// (tests/support/drives/fake_google_drive.h) that checks every token and every
// resumable chunk.
#include "plugins/google_drive/google_drive_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/core/bytes_text.h"
#include "support/drives/fake_google_drive.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// The client takes the OAuth base and not the full token URL, so the six characters of "/token"
// are cut from the end. Only their number is used: a token URL with another ending would be cut in
// the wrong place.
GoogleDriveHosts hostsOf(const test::FakeGoogleDrive& drive) {
  GoogleDriveHosts hosts;
  hosts.api = drive.apiOrigin();
  hosts.oauth = drive.tokenUrl().substr(0, drive.tokenUrl().size() - std::string("/token").size());
  return hosts;
}

// The clientId and refreshToken are what the refresh form sends as client_id and refresh_token. A
// test that wants a refusal to stand passes a config without the refresh token instead.
Json configOf(test::FakeGoogleDrive& drive) {
  return {{"accessToken", drive.tokens().initialAccessToken()},
          {"refreshToken", drive.tokens().refreshToken()},
          {"clientId", test::FakeGoogleDrive::kClientId}};
}

// The fake drive lives as long as the harness, so channels made one after another see the same
// files and the same token state.
class GoogleDriveHarness : public test::ChannelHarness {
 public:
  // Reads the URLs of drive_ while the members are still being constructed, which works because
  // drive_ is declared above provider_.
  explicit GoogleDriveHarness(GoogleDriveLimits limits)
      : provider_(std::make_shared<const PathCloudDriveProvider>(googleDriveProvider(hostsOf(drive_), limits))) {}
  std::shared_ptr<BaseChannel> channel() override { return make(configOf(drive_)); }
  // The unknown access token comes without a refresh token, so a refresh cannot turn this channel
  // into a working one.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override {
    return make({{"accessToken", "gd-not-a-token"}, {"clientId", test::FakeGoogleDrive::kClientId}});
  }
  // Only a 401 needs the second fault: request 1 is refused, request 2 is the refresh and passes,
  // and request 3, the retry, is refused again. Without it the retry would succeed and the caller
  // would see no error.
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status, R"({"error":{"code":0,"message":"refused"}})");
    // A 401 is answered by one refresh and one retry: refuse the retry too.
    if (status == 401) faults_.answerStatus(3, status, R"({"error":{"code":401}})");
  }
  // Includes the token that is current now, which differs from the initial one once a refresh has
  // taken place.
  std::vector<std::string> secrets() const override {
    return {drive_.tokens().initialAccessToken(), drive_.tokens().refreshToken(), drive_.tokens().currentAccessToken()};
  }

 private:
  std::shared_ptr<BaseChannel> make(Json config) {
    return std::make_shared<PathCloudDriveChannel>(std::move(config), "google_drive", "u1", provider_);
  }
  // Mutable so that the const secrets() can reach the tokens, and declared first because provider_
  // is built from it.
  mutable test::FakeGoogleDrive drive_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam param(std::string name, GoogleDriveLimits limits, bool smallLarge) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  // The lambda keeps its own copy of the limits, since it is called long after param() has
  // returned.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<GoogleDriveHarness>(limits); };
  p.chunkSize = limits.chunkSize;
  // With chunks of 262144 bytes this gives 786439: three full chunks and a last one of 7 bytes.
  // Drive takes chunks in multiples of 256 KiB except for the last, so the small limits cannot go
  // below that.
  if (smallLarge) p.largeFileBytes = 3 * limits.chunkSize + 7;
  return p;
}

// With the real limits the large file (101 MiB) goes through a resumable
// session of four chunks; with small ones every size above one chunk does.
VELLARI_PROVIDER_CHANNEL_CONFORMANCE(GoogleDrive, param("google_drive", GoogleDriveLimits{}, false),
                            param("google_drive_small_chunks", GoogleDriveLimits{262144, 262144}, true));

// The request log covers the whole test, whichever client sent the request, so the counts checked
// in the tests are running totals.
class GoogleDriveClientTest : public test::AppTest {
 protected:
  // Tests call this again in mid-test to get a client with no memory of earlier requests, over the
  // same drive.
  std::unique_ptr<GoogleDriveClient> client(Json config, GoogleDriveLimits limits = {}) {
    return std::make_unique<GoogleDriveClient>(std::move(config), hostsOf(drive), limits);
  }
  // The stream is a temporary, so the file is complete and closed before an upload opens it.
  fs::path fileOf(const std::string& name, const std::string& content) {
    fs::path p = appSupport() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A plain substring search over the request lines: a part such as an upload type matches
  // whatever the path, so a check for one item has to include the method and the id.
  std::vector<std::string> requestsMatching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& r : drive.requests())
      if (r.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  test::FakeGoogleDrive drive;
};

TEST_F(GoogleDriveClientTest, AFinalChunkAnsweredWith308FailsTheUpload) {
  // Two chunks; Drive loses the last one and answers it with 308 and the
  // range it holds: the file does not exist, so the upload is no success.
  const GoogleDriveLimits limits{262144, 262144};
  // 262154 bytes are ten over the single-request limit, so they go as bytes 0-262143 and
  // 262144-262153. The second chunk is the one that gets lost.
  fs::path local = fileOf("big.bin", std::string(262144 + 10, 'z'));
  drive.loseFinalChunk();
  auto c = client(configOf(drive), limits);
  // The failure line is reached only if the upload returns normally. An exception of another type
  // is not caught here and fails the test as well.
  try {
    test::run([&]() -> Task<void> { co_await c->putFile(local.string(), "a/big.bin"); });
    ADD_FAILURE() << "the upload counted as done";
  } catch (const ConfigStateError& e) {
    EXPECT_EQ(e.message(), "Google Drive resumable upload was not completed");
  }
  EXPECT_EQ(drive.fileAt("a/big.bin"), std::nullopt);
  // The session is left open on the drive, while no file exists under the path.
  EXPECT_EQ(drive.openSessions(), 1u);

  // The next attempt starts a new session and completes.
  auto again = client(configOf(drive), limits);
  // The loss set above is used up by the first upload, so the same local file now goes through
  // without a reset.
  test::run([&]() -> Task<void> { co_await again->putFile(local.string(), "a/big.bin"); });
  EXPECT_EQ(drive.fileAt("a/big.bin"), std::string(262144 + 10, 'z'));
}

TEST_F(GoogleDriveClientTest, TheSingleRequestLimitAndTheChunksOfASession) {
  const GoogleDriveLimits limits{3 * 262144, 262144};
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;  // of the session's chunks; none: one request
  };
  // 786432 bytes equal the single-request limit and open no session. One byte more makes three
  // full chunks and a last chunk of a single byte, whose range starts and ends at 786432. The
  // number after the slash is the total size and stays the same throughout.
  const Case cases[] = {
      {3 * 262144, {}},
      {3 * 262144 + 1,
       {"bytes 0-262143/786433", "bytes 262144-524287/786433", "bytes 524288-786431/786433",
        "bytes 786432-786432/786433"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    // The pattern repeats after 256 bytes, so full chunks are equal to each other. The order in
    // which they were sent is therefore shown by the list of ranges, not by the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    fs::path local = fileOf("f.bin", content);
    // Marks where this case's requests begin, as the log still holds those of the case before.
    const std::size_t before = drive.rawRequests().size();
    auto cl = client(configOf(drive), limits);
    // The size is part of the name, so the second case creates a file of its own and does not
    // replace the first.
    test::run([&]() -> Task<void> { co_await cl->putFile(local.string(), "s/f" + std::to_string(c.size)); });
    EXPECT_EQ(drive.fileAt("s/f" + std::to_string(c.size)), content);
    std::vector<std::string> ranges;
    bool tokenOnAChunk = false;
    const auto all = drive.rawRequests();
    for (std::size_t i = before; i < all.size(); ++i) {
      // The request that opens the session has no upload_id yet, and neither does a single-request
      // upload. Skipping them leaves the chunks, and for the first case an empty list.
      if (all[i].query().find("upload_id=") == std::string::npos) continue;
      ranges.push_back(all[i].header("content-range").value_or(""));
      // The session URL itself identifies the upload, so the access token has no place on a chunk.
      // One chunk carrying it is enough to set the flag for good.
      tokenOnAChunk = tokenOnAChunk || all[i].hasHeader("authorization");
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_FALSE(tokenOnAChunk);
  }
}

TEST_F(GoogleDriveClientTest, ASecondWriteReplacesTheContentOfTheSameFile) {
  auto c = client(configOf(drive));
  test::run([&]() -> Task<void> { co_await c->putObject("x/y/z.json", bytesOfText("one")); });
  const std::string id = drive.idAt("x/y/z.json");
  // An empty id would make the comparisons below meaningless, so the test stops here.
  ASSERT_FALSE(id.empty());
  // A new client has to look the file up on the drive, so the kept id does not depend on anything
  // the first client remembers.
  test::run([&]() -> Task<void> { co_await client(configOf(drive))->putObject("x/y/z.json", bytesOfText("two")); });
  EXPECT_EQ(drive.idAt("x/y/z.json"), id);
  EXPECT_EQ(drive.fileAt("x/y/z.json"), "two");
  // Folders are not counted: x and y exist as well, yet the count is one.
  EXPECT_EQ(drive.fileCount(), 1u);
  // The multipart upload belongs to the first write, which creates the item with its name. The
  // second sends only the content, as a PATCH to the known id.
  EXPECT_EQ(requestsMatching("uploadType=multipart").size(), 1u);
  EXPECT_EQ(requestsMatching("PATCH /upload/drive/v3/files/" + id + "?uploadType=media").size(), 1u);
}

TEST_F(GoogleDriveClientTest, MissingFoldersReadAsNothingAndAreCreatedOneLevelAtATime) {
  auto c = client(configOf(drive));
  std::optional<std::string> nothing = test::run([&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await c->getObject("p/q/r.json", ChannelResponseType::bytes);
    co_return test::textOf(got);
  });
  EXPECT_EQ(nothing, std::nullopt);
  test::run([&]() -> Task<void> { co_await c->delObject("p/q/r.json"); });
  // The lookup finds nothing, so the delete ends without sending a DELETE request.
  EXPECT_TRUE(requestsMatching("DELETE").empty());
  test::run([&]() -> Task<void> { co_await c->putObject("p/q/r.json", bytesOfText("x")); });
  // One request for p and one for q. The earlier read and delete must not have created either, or
  // they would have been counted here too.
  EXPECT_EQ(requestsMatching("POST /drive/v3/files?fields=id&spaces=appDataFolder").size(), 2u);
  EXPECT_FALSE(drive.idAt("p/q").empty());
  EXPECT_EQ(drive.fileAt("p/q/r.json"), "x");
}

// Two devices creating one name at the same moment leave two items of it.
// Reads and writes all take the most recently modified one, whichever the
// drive lists first, and a write adds no third.
TEST_F(GoogleDriveClientTest, OfSeveralItemsOfOneNameTheMostRecentlyModifiedServesReadsAndWrites) {
  // The older folder gets a file with a text of its own, so a read that goes through the wrong
  // folder shows it in the result.
  const std::string olderFolder = drive.addItem("appDataFolder", "d", std::nullopt, "2026-01-01T00:00:00.000Z");
  drive.addItem(olderFolder, "f.json", std::string("in the older folder"));
  // Listed first, yet older than the other file of its name.
  const std::string folder = drive.addItem("appDataFolder", "d", std::nullopt, "2026-02-01T00:00:00.000Z");
  // The two files differ by one second, and the folder's own time does not decide between them.
  const std::string older = drive.addItem(folder, "f.json", std::string("older"), "2026-02-01T00:00:01.000Z");
  const std::string newer = drive.addItem(folder, "f.json", std::string("newer"), "2026-02-01T00:00:02.000Z");
  // And two of equal times: the greater id, whatever the listing's order.
  const std::string tieA = drive.addItem(folder, "t.json", std::string("a"), "2026-02-01T00:00:03.000Z");
  // The fake drive chooses the ids, so which of the two is greater is unknown here. The check
  // below works out the expected content by comparing them.
  const std::string tieB = drive.addItem(folder, "t.json", std::string("b"), "2026-02-01T00:00:03.000Z");
  // Reads through a new client each time it is called, so the choice among the items is made from
  // the drive's listing again.
  auto read = [&](const std::string& path) {
    return test::run([&]() -> Task<std::optional<std::string>> {
      std::optional<Bytes> got = co_await client(configOf(drive))->getObject(path, ChannelResponseType::bytes);
      co_return test::textOf(got);
    });
  };
  EXPECT_EQ(read("d/f.json"), "newer");
  EXPECT_EQ(read("d/t.json"), tieA > tieB ? "a" : "b");
  const std::size_t files = drive.fileCount();
  test::run([&]() -> Task<void> { co_await client(configOf(drive))->putObject("d/f.json", bytesOfText("written")); });
  // The count is compared with the one before the write, since five files are already there: an
  // unchanged number means that an item was updated, not added.
  EXPECT_EQ(drive.fileCount(), files);
  EXPECT_EQ(requestsMatching("PATCH /upload/drive/v3/files/" + newer + "?uploadType=media").size(), 1u);
  EXPECT_TRUE(requestsMatching("uploadType=multipart").empty());
  EXPECT_EQ(read("d/f.json"), "written");
  // The written file is now the newest of its name; the other stays as it was.
  test::run([&]() -> Task<void> { co_await client(configOf(drive))->putObject("d/f.json", bytesOfText("again")); });
  // The log is cumulative: one PATCH from the write of "written" and one from the write of
  // "again", both to the same id.
  EXPECT_EQ(requestsMatching("PATCH /upload/drive/v3/files/" + newer + "?uploadType=media").size(), 2u);
  EXPECT_TRUE(requestsMatching("PATCH /upload/drive/v3/files/" + older).empty());
}

TEST_F(GoogleDriveClientTest, NamesWithQuotesAndBackslashesAreEscapedAndFound) {
  // A backslash is doubled and a quote gets one backslash in front. The backslash added for the
  // quote must not be doubled in turn, or the quote would end the query string early.
  EXPECT_EQ(GoogleDriveClient::escapeQueryValue(R"(a\b'c)"), R"(a\\b\'c)");
  // The third name has a backslash directly before a quote and becomes \\\' in the query. The last
  // has nothing to escape there, but its plus sign and space must survive URL encoding.
  for (const std::string name : {R"(it's.json)", R"(back\slash.json)", R"(\'.json)", "a+b c.json"}) {
    SCOPED_TRACE(name);
    test::run([&]() -> Task<void> { co_await client(configOf(drive))->putObject("d/" + name, bytesOfText(name)); });
    // The name doubles as the content, so a lookup that matched another name's file would show up
    // as a wrong text.
    EXPECT_EQ(drive.fileAt("d/" + name), name);
    std::optional<std::string> back = test::run([&]() -> Task<std::optional<std::string>> {
      std::optional<Bytes> got = co_await client(configOf(drive))->getObject("d/" + name, ChannelResponseType::bytes);
      co_return test::textOf(got);
    });
    EXPECT_EQ(back, name);
  }
}

TEST_F(GoogleDriveClientTest, FoldersOnlyMatchFoldersAndTheWrittenFileOnlyFiles) {
  // A file named like the folder of the path, and a folder named like the
  // file: neither is taken for the other.
  drive.addItem("appDataFolder", "vellari", std::string("a file"));
  // The folder is added after the file of the same name, so taking the first item found by name
  // alone would pick the file.
  const std::string folder = drive.addItem("appDataFolder", "vellari", std::nullopt);
  drive.addItem(folder, "data.json", std::nullopt);
  auto c = client(configOf(drive));
  test::run([&]() -> Task<void> { co_await c->putObject("vellari/data.json", bytesOfText("content")); });
  // The write went into the folder, to a file of its own beside the folder
  // of the same name; the file named "vellari" is untouched.
  EXPECT_EQ(drive.fileCount(), 2u);
  EXPECT_EQ(requestsMatching("uploadType=multipart").size(), 1u);
  EXPECT_TRUE(requestsMatching("/drive/v3/files?fields=id").empty()) << "a folder was made";
  // Creating the file is the last request of the write, and its body must name the folder's id as
  // the parent.
  const auto created = drive.rawRequests().back();
  EXPECT_NE(created.body.find("\"parents\":[\"" + folder + "\"]"), std::string::npos) << created.body;
}

TEST_F(GoogleDriveClientTest, AnExpiredTokenIsRefreshedOnceAndTheRequestRetried) {
  // The config carries no expiry, so the client cannot know that its token is stale and learns it
  // from the 401 of its first request.
  drive.tokens().expireAll();
  auto c = client(configOf(drive));
  test::run([&]() -> Task<void> { co_await c->putObject("t.json", bytesOfText("v")); });
  EXPECT_EQ(drive.fileAt("t.json"), "v");
  ASSERT_EQ(drive.tokens().refreshCount(), 1u);
  // The assertion above guarantees that there is a first form to read.
  const auto form = drive.tokens().grantForms()[0];
  // The pairs are compared in order and in full, so an added field, such as a client secret, would
  // fail the check.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"client_id", test::FakeGoogleDrive::kClientId},
      {"refresh_token", drive.tokens().refreshToken()},
      {"grant_type", "refresh_token"}};
  EXPECT_EQ(form, expected);
  EXPECT_EQ(c->cachedAccessToken(), drive.tokens().currentAccessToken());

  // Without a refresh token the refusal stays a 401.
  drive.tokens().expireAll();
  // Only the access token is given, and it has just been expired. With nothing to refresh it, the
  // 401 is passed on as an HttpError.
  auto stale = client({{"accessToken", drive.tokens().currentAccessToken()}});
  try {
    test::run([&]() -> Task<void> { co_await stale->delObject("t.json"); });
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.statusCode(), 401);
  }
  // Still the one refresh from the first half: the second client did not try.
  EXPECT_EQ(drive.tokens().refreshCount(), 1u);
}

TEST_F(GoogleDriveClientTest, TheChannelWorksInTheSpaceAndKeepsRootPathButNotBaseDir) {
  auto provider = std::make_shared<const PathCloudDriveProvider>(googleDriveProvider(hostsOf(drive)));
  Json config = configOf(drive);
  // baseDir is expected to leave no trace in the stored path, while rootPath loses its slashes and
  // goes in front: "a/b.json" is stored as "mine/a/b.json".
  config["baseDir"] = "ignored";
  config["rootPath"] = "/mine/";
  PathCloudDriveChannel channel(config, "google_drive", "u1", provider);
  const Bytes hi = {'h', 'i'};
  test::run([&]() -> Task<void> { co_await channel.updateFile("a/b.json", hi); });
  EXPECT_EQ(drive.fileAt("mine/a/b.json"), "hi");
  // The channel hands back its config as it was given, with the ignored baseDir and the untrimmed
  // rootPath.
  EXPECT_EQ(channel.config(), config);
  EXPECT_EQ(channel.providerLabel(), "google_drive");
}

}  // namespace
}  // namespace vellari
