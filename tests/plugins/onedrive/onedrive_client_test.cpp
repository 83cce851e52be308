// The OneDrive client and channel against a loopback stand-in of Microsoft
// Graph (tests/support/drives/fake_microsoft_graph.h): downloads redirected to a
// storage host that refuses a bearer token, upload sessions on that host.
#include "plugins/onedrive/onedrive_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/core/bytes_text.h"
#include "support/drives/fake_microsoft_graph.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

OneDriveHosts hostsOf(const test::FakeMicrosoftGraph& graph) {
  OneDriveHosts hosts;
  hosts.graph = graph.graphBase();
  hosts.identity = graph.identityOrigin();
  return hosts;
}

Json configOf(test::FakeMicrosoftGraph& graph) {
  return {{"accessToken", graph.tokens().initialAccessToken()},
          {"refreshToken", graph.tokens().refreshToken()},
          {"clientId", test::FakeMicrosoftGraph::kClientId}};
}

// Member order matters here: the constructor's initializer for `provider_` reads the hosts of
// `graph_`, so `graph_` has to be declared, and thereby constructed, before it.
class OneDriveHarness : public test::ChannelHarness {
 public:
  explicit OneDriveHarness(OneDriveLimits limits)
      : provider_(std::make_shared<const PathCloudDriveProvider>(oneDriveProvider(hostsOf(graph_), limits))) {}
  std::shared_ptr<BaseChannel> channel() override { return make(configOf(graph_)); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override {
    // No refresh token goes in, so the refused access token cannot be traded for a valid one and
    // the refusal reaches the caller.
    return make({{"accessToken", "ms-not-a-token"}, {"clientId", test::FakeMicrosoftGraph::kClientId}});
  }
  // The first argument of the fault calls is the position of a request. For a 401 the refused
  // request is number 1, the token refresh number 2 and the retry number 3, which is why the
  // second call names 3.
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status, R"({"error":{"code":"refused","message":"refused"}})");
    // A 401 is answered by one refresh and one retry: refuse the retry too.
    if (status == 401) faults_.answerStatus(3, status, R"({"error":{"code":"InvalidAuthenticationToken"}})");
  }
  // Read at the time of the call, so a token issued by a refresh during the test is listed beside
  // the two the configuration began with.
  std::vector<std::string> secrets() const override {
    return {graph_.tokens().initialAccessToken(), graph_.tokens().refreshToken(), graph_.tokens().currentAccessToken()};
  }

 private:
  std::shared_ptr<BaseChannel> make(Json config) {
    return std::make_shared<PathCloudDriveChannel>(std::move(config), "onedrive", "u1", provider_);
  }
  mutable test::FakeMicrosoftGraph graph_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam param(std::string name, OneDriveLimits limits, bool small) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  // `limits` is captured by value: the factory is stored in the parameter and runs after `param()`
  // has returned.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<OneDriveHarness>(limits); };
  p.chunkSize = small ? limits.sliceSize : 65536;
  // Seven bytes past three slices: with slices of 327680 the file has 983047 bytes and needs a
  // fourth, short slice, so the uneven end of a session is covered as well.
  if (small) p.largeFileBytes = 3 * limits.sliceSize + 7;
  return p;
}

// With the real limits every file of the suite goes up in one PUT; with small
// ones everything above one slice goes through a session.
VELLARI_PROVIDER_CHANNEL_CONFORMANCE(OneDrive, param("onedrive", OneDriveLimits{}, false),
                            param("onedrive_small_slices", OneDriveLimits{327680, 327680}, true));

class OneDriveClientTest : public test::AppTest {
 protected:
  // A new client per call, so whatever one client keeps in memory, such as a refreshed token, is
  // not there for the next one.
  std::unique_ptr<OneDriveClient> client(Json config, OneDriveLimits limits = {}) {
    return std::make_unique<OneDriveClient>(std::move(config), hostsOf(graph), limits);
  }
  // Keys in `more` are written last and replace those of the base configuration.
  Json with(Json more) {
    Json config = configOf(graph);
    for (const auto& [k, v] : more.items()) config[k] = v;
    return config;
  }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before its path is handed to an upload. Binary mode keeps newline bytes as they
  // are.
  fs::path fileOf(const std::string& name, const std::string& content) {
    fs::path p = appSupport() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Matches a part of the recorded request text and keeps the order of arrival, so callers can
  // check sequence as well as count.
  std::vector<std::string> graphRequests(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& r : graph.requests())
      if (r.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  test::FakeMicrosoftGraph graph;
};

TEST_F(OneDriveClientTest, DownloadsFollowTheRedirectWithoutTheToken) {
  auto c = client(configOf(graph));
  test::run([&]() -> Task<void> { co_await c->putObject("a/b.json", bytesOfText("the content")); });
  std::optional<std::string> back = test::run([&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await c->getObject("a/b.json", ChannelResponseType::plain);
    co_return test::textOf(got);
  });
  EXPECT_EQ(back, "the content");
  const auto downloads = graph.rawStorageRequests();
  // The small put goes to Graph in one request and never reaches the storage host, so the one
  // request recorded there is the download. The assertion also guards the index below.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].path().starts_with("/download/"));
  EXPECT_FALSE(downloads[0].hasHeader("authorization"));
}

TEST_F(OneDriveClientTest, TheDriveRootFollowsDriveIdAndTheAppFolderSwitch) {
  const std::string base = graph.graphBase();
  struct Case {
    const char* name;
    Json config;
    std::string root;
  };
  // The app folder is the default, and a drive id on its own replaces it. The switch outranks the
  // drive id when it is true; when it is false and no drive id is given, the root is the user's
  // own drive. The space in the drive id becomes %20 while "!" stays.
  const Case cases[] = {
      {"neither", Json::object(), base + "/me/drive/special/approot"},
      {"drive id", {{"driveId", "b!x y"}}, base + "/drives/b!x%20y/root"},
      {"drive id, app folder in any case", {{"driveId", "d1"}, {"useAppFolder", "TrUe"}},
       base + "/me/drive/special/approot"},
      {"alias of the switch", {{"driveId", "d1"}, {"useAppDataFolder", true}}, base + "/me/drive/special/approot"},
      {"no app folder, no drive id", {{"useAppFolder", "false"}}, base + "/me/drive/root"},
      // The Graph host is the constructor's; a configured one is not used.
      {"configured endpoint", {{"graphEndpoint", "https://elsewhere.test/v1.0/"}}, base + "/me/drive/special/approot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client is built only with the access token it needs.
    Json config = c.config;
    config["accessToken"] = "t";
    auto cl = client(config);
    EXPECT_EQ(cl->driveRootPath(), c.root);
    // An empty key names the root itself, without the colons that enclose a relative path.
    EXPECT_EQ(cl->itemPath(""), c.root);
  }
  // Slashes around `baseDir` and before the key collapse into single separators. Encoding works on
  // UTF-8 bytes, so "ü" becomes %C3%BC, and the slash between segments is kept.
  auto cl = client({{"baseDir", "/sync/"}, {"accessToken", "t"}});
  EXPECT_EQ(cl->itemPath("/Grüße dir/a b.json"),
            base + "/me/drive/special/approot:/sync/Gr%C3%BC%C3%9Fe%20dir/a%20b.json:");
}

TEST_F(OneDriveClientTest, EveryAncestorIsPostedBeforeTheUpload) {
  // A file directly under the root has no ancestor folder, so no folder is posted. The temporary
  // client lives until the whole `co_await` expression ends, which keeps it valid while the upload
  // is suspended.
  test::run([&]() -> Task<void> { co_await client(configOf(graph))->putObject("one.json", bytesOfText("1")); });
  EXPECT_TRUE(graphRequests("/children").empty());
  test::run([&]() -> Task<void> { co_await client(configOf(graph))->putObject("x/y/three.json", bytesOfText("3")); });
  // Outermost first: "x" is created in the root, then "y" under the path of "x", which has to
  // exist by then. The file name itself is not posted as a folder.
  const std::vector<std::string> expected = {"POST /v1.0/me/drive/special/approot/children",
                                             "POST /v1.0/me/drive/special/approot:/x:/children"};
  EXPECT_EQ(graphRequests("/children"), expected);
  // They exist now, and a second write posts them again (409 is no failure).
  test::run([&]() -> Task<void> { co_await client(configOf(graph))->putObject("x/y/three.json", bytesOfText("3b")); });
  EXPECT_EQ(graphRequests("/children").size(), 4u);
  EXPECT_EQ(graph.fileAt("approot", "x/y/three.json"), "3b");
}

TEST_F(OneDriveClientTest, TheSingleRequestLimitAndTheSlicesOfASession) {
  // The first number is the largest size sent in one request, the second the slice size. The two
  // sizes tried are the limit itself, 655360, and one byte more.
  const OneDriveLimits limits{2 * 327680, 327680};
  for (std::uint64_t size : {std::uint64_t{2 * 327680}, std::uint64_t{2 * 327680 + 1}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The cast keeps the low eight bits, and as 13 is odd the content runs through all 256 byte
    // values, zero included, so an upload that treats it as text would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
    const std::size_t before = graph.rawStorageRequests().size();
    const std::string fromFile = "f/file-" + std::to_string(size), fromBytes = "f/bytes-" + std::to_string(size);
    fs::path local = fileOf("f.bin", content);
    test::run([&]() -> Task<void> {
      co_await client(configOf(graph), limits)->putFile(local.string(), fromFile);
      co_await client(configOf(graph), limits)->putObject(fromBytes, bytesOfText(content));
    });
    EXPECT_EQ(graph.fileAt("approot", fromFile), content);
    EXPECT_EQ(graph.fileAt("approot", fromBytes), content);
    std::vector<std::string> ranges;
    const auto all = graph.rawStorageRequests();
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_FALSE(all[i].hasHeader("authorization"));
      ranges.push_back(all[i].header("content-range").value_or(""));
    }
    if (size == 2 * 327680) {
      EXPECT_TRUE(ranges.empty());
    } else {
      // 655361 bytes are two full slices and one byte. Range ends are inclusive, so the last slice
      // reads 655360-655360. The file upload runs before the bytes upload and both must cut alike,
      // hence the same list twice.
      const std::vector<std::string> slices = {"bytes 0-327679/655361", "bytes 327680-655359/655361",
                                               "bytes 655360-655360/655361"};
      std::vector<std::string> twice = slices;
      twice.insert(twice.end(), slices.begin(), slices.end());
      EXPECT_EQ(ranges, twice);
    }
  }
}

TEST_F(OneDriveClientTest, ASessionWhoseLastSliceIsNotTakenFails) {
  const OneDriveLimits limits{327680, 327680};
  const std::string content(327680 + 5, 'q');
  fs::path local = fileOf("f.bin", content);
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "bytes");
    // Set again in each round, once for the upload from a file and once for the upload from
    // memory.
    graph.loseFinalFragment();
    try {
      test::run([&]() -> Task<void> {
        auto c = client(configOf(graph), limits);
        if (fromFile) co_await c->putFile(local.string(), "s.bin");
        else co_await c->putObject("s.bin", bytesOfText(content));
      });
      ADD_FAILURE() << "the upload counted as done";
    } catch (const ConfigStateError& e) {
      EXPECT_EQ(e.message(), "OneDrive upload session was not completed");
    }
    // A failed session leaves no file under the name, which also means the second round starts
    // from the same state as the first.
    EXPECT_EQ(graph.fileAt("approot", "s.bin"), std::nullopt);
  }
}

TEST_F(OneDriveClientTest, AMissingFileReadsAsNothingAndDeletesWithoutFailure) {
  auto c = client(configOf(graph));
  std::optional<std::string> nothing = test::run([&]() -> Task<std::optional<std::string>> {
    std::optional<Bytes> got = co_await c->getObject("no/such.json", ChannelResponseType::bytes);
    co_return test::textOf(got);
  });
  EXPECT_EQ(nothing, std::nullopt);
  // A failure would escape `run` as an exception and end the test, so returning normally is the
  // check.
  test::run([&]() -> Task<void> { co_await c->delObject("no/such.json"); });
  // Graph answers the read without a redirect when the item is missing, so the storage host is
  // never asked.
  EXPECT_TRUE(graph.rawStorageRequests().empty());
}

TEST_F(OneDriveClientTest, TheRefreshGrantCarriesTheScopeAndTheRequestIsRetried) {
  // Expired before the first request, so the put is refused, the token refreshed and the put
  // repeated; the stored "v" shows that the body survived the repeat.
  graph.tokens().expireAll();
  auto c = client(with({{"scope", test::FakeMicrosoftGraph::kScope}}));
  test::run([&]() -> Task<void> { co_await c->putObject("t.json", bytesOfText("v")); });
  EXPECT_EQ(graph.fileAt("approot", "t.json"), "v");
  ASSERT_EQ(graph.tokens().refreshCount(), 1u);
  // Compared as an ordered list of pairs, so a missing, extra or reordered form field fails the
  // test.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"client_id", test::FakeMicrosoftGraph::kClientId},
      {"refresh_token", graph.tokens().refreshToken()},
      {"grant_type", "refresh_token"},
      {"scope", test::FakeMicrosoftGraph::kScope}};
  EXPECT_EQ(graph.tokens().grantForms()[0], expected);
}

}  // namespace
}  // namespace vellari
