// The Baidu Pan client against the loopback stand-in of the service: paths in
// the app folder, the three upload steps, downloads through the dlink and its
// redirect, the error numbers, the token refresh through the app's web
// service, and the channel through the conformance suite.
#include "plugins/baidu_pan/baidu_pan_channel.h"

#include "apis/api_fixture.h"
#include "plugins/common/file_chunks.h"
#include "support/drives/fake_baidu_pan.h"
#include "support/channels/channel_conformance.h"
#include "support/http_query.h"
#include "support/channels/provider_http_faults.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

BaiduPanHosts hostsOf(const test::FakeBaiduPan& peer) { return {peer.apiOrigin(), peer.uploadOrigin()}; }

using test::bytesOf;

// Decodes names and values. A name that occurs twice keeps its last value, and a name looked up
// with [] but absent reads as an empty string, so a missing parameter fails a comparison and does
// not throw.
std::map<std::string, std::string> queryOf(const test::LoopbackRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : test::rawQuery(request.query()))
    out[test::percentDecode(name)] = test::percentDecode(value);
  return out;
}

using test::appErrorOf;

class BaiduPanTest : public test::AppTest {
 protected:
  // Supplies the token the peer currently accepts unless the case brings its own.
  std::shared_ptr<PathCloudDriveChannel> channel(Json config = Json::object()) {
    if (!config.contains("accessToken")) config["accessToken"] = peer.accessToken();
    return std::make_shared<PathCloudDriveChannel>(
        std::move(config), "3", "u1", std::make_shared<const PathCloudDriveProvider>(baiduPanProvider(hostsOf(peer))));
  }
  // Writes through the channel and waits for the end, so that the peer's state can be read right
  // after the call.
  void put(BaseChannel& ch, const std::string& path, const std::string& text) {
    test::run([&]() -> Task<void> { co_await ch.updateFile(path, bytesOf(text)); });
  }
  test::FakeBaiduPan peer;
};

TEST_F(BaiduPanTest, PathsLieInTheAppFolder) {
  struct Case {
    const char* name;
    Json config;
    std::string path;
    std::string remote;
  };
  // A remote path is /apps, the app name, the base folder and the path, joined by single slashes.
  // With app "A", base "/sync/" and path "/x" that gives /apps/A/sync/x; an empty path gives the
  // app folder with no slash at its end.
  const Case cases[] = {
      {"default app name", Json::object(), "vellari/DATA/u1/x.json", "/apps/vellari/vellari/DATA/u1/x.json"},
      {"app name with slashes", {{"appName", "/my app/"}}, "x.json", "/apps/my app/x.json"},
      {"alias and base folder", {{"appFolderName", "A"}, {"rootPath", "/sync/"}}, "/x", "/apps/A/sync/x"},
      {"empty path", Json::object(), "", "/apps/vellari"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client is built only with the access token it needs.
    Json config = c.config;
    config["accessToken"] = "t";
    BaiduPanClient client(config);
    EXPECT_EQ(client.remotePath(c.path), c.remote);
  }
  // At the edges, the parent of a top folder is "/", and the root itself has no name.
  EXPECT_EQ(BaiduPanClient::dirname("/apps/vellari/x.json"), "/apps/vellari");
  EXPECT_EQ(BaiduPanClient::dirname("/apps"), "/");
  EXPECT_EQ(BaiduPanClient::basename("/apps/vellari/x.json"), "x.json");
  EXPECT_EQ(BaiduPanClient::basename("/"), "");
  // Takes out only the access_token parameter. The others keep their order and encoding: x%2By
  // stays as it is, because decoding it would change the value of the signature.
  EXPECT_EQ(BaiduPanClient::downloadAddress("https://d.test/file/ab?fid=1&access_token=old&sign=x%2By"),
            "https://d.test/file/ab?fid=1&sign=x%2By");
  EXPECT_EQ(BaiduPanClient::downloadAddress("https://d.test/file/ab"), "https://d.test/file/ab");
}

TEST_F(BaiduPanTest, AWriteCreatesTheMissingFoldersOneByOneThenUploadsInThreeSteps) {
  auto ch = channel();
  put(*ch, "x.json", "top");
  // A file directly in the app folder needs no folder request, so only the three upload steps
  // appear.
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{"api POST /rest/2.0/xpan/file precreate",
                                                    "upload POST /rest/2.0/pcs/superfile2 upload",
                                                    "api POST /rest/2.0/xpan/file create"}));
  // Requests are counted afresh from here, so that the indices below start with the first write
  // into a/b.
  peer.clearRequests();
  put(*ch, "a/b/x.json", "deep");
  put(*ch, "a/b/x.json", "again");
  EXPECT_TRUE(peer.isFolder("/apps/vellari/a"));
  EXPECT_TRUE(peer.isFolder("/apps/vellari/a/b"));
  EXPECT_EQ(peer.file("/apps/vellari/a/b/x.json"), "again");
  EXPECT_EQ(peer.file("/apps/vellari/x.json"), "top");
  // Each upload that was announced has also been completed, including the one that overwrote the
  // file.
  EXPECT_EQ(peer.openUploads(), 0u);
  // The second write meets the folders (errno -8) and carries on.
  auto requests = peer.requests();
  // Each of the two writes makes five requests: a folder request for a, one for a/b, then
  // precreate, upload and create. The folders are asked for again the second time.
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(queryOf(requests[0].request)["method"], "create");
  // The line break after the path makes the match exact; without it "/apps/vellari/a" would also
  // be found in a request for "/apps/vellari/a/b".
  EXPECT_NE(requests[0].request.body.find("/apps/vellari/a\r\n"), std::string::npos);
  EXPECT_NE(requests[1].request.body.find("/apps/vellari/a/b\r\n"), std::string::npos);
  // One part of a byte write, its digest the block list.
  const std::string digest = hexEncode(digest::md5(std::string_view("deep")));
  EXPECT_NE(requests[2].request.body.find("[\"" + digest + "\"]"), std::string::npos);
  EXPECT_EQ(queryOf(requests[3].request)["partseq"], "0");
  EXPECT_EQ(queryOf(requests[3].request)["access_token"], peer.accessToken());
}

TEST_F(BaiduPanTest, AFileGoesUpInPartsOfThirtyTwoMebibytesReadTwice) {
  const std::size_t chunk = kDefaultFileChunkSize;
  const fs::path local = appSupport() / "big.bin";
  // One full part and five bytes more. The last five are then replaced, so the second part is
  // exactly "tail!" and lost, repeated or swapped parts would change the stored content.
  std::string content(chunk + 5, 'a');
  content.replace(chunk, 5, "tail!");
  std::ofstream(local, std::ios::binary) << content;
  auto ch = channel();
  test::run([&]() -> Task<void> { co_await ch->updateFileFromFile("big.bin", local.string()); });
  EXPECT_EQ(peer.file("/apps/vellari/big.bin"), content);
  std::vector<std::string> partseqs;
  for (const auto& seen : peer.requests())
    if (seen.host == "upload") partseqs.push_back(queryOf(seen.request)["partseq"]);
  // Parts are numbered from 0 and arrive in order.
  EXPECT_EQ(partseqs, (std::vector<std::string>{"0", "1"}));

  // An empty file is one empty part, as empty bytes are.
  const fs::path empty = appSupport() / "empty.bin";
  // Opening the stream is what creates the file; nothing is written to it.
  std::ofstream(empty, std::ios::binary).flush();
  peer.clearRequests();
  test::run([&]() -> Task<void> { co_await ch->updateFileFromFile("empty.bin", empty.string()); });
  EXPECT_EQ(peer.file("/apps/vellari/empty.bin"), "");
  // Precreate, upload and create: the upload step is not left out for an empty file.
  EXPECT_EQ(peer.lines().size(), 3u);
}

TEST_F(BaiduPanTest, DownloadsFollowTheDlinkToTheContentHostWithoutTheToken) {
  peer.putFile("/apps/vellari/d/x.json", "content");
  auto ch = channel();
  EXPECT_EQ(test::readChannelFile(*ch, "d/x.json"), "content");
  auto requests = peer.requests();
  // One read takes four requests: the folder listing that finds the file's id, the metadata that
  // returns the dlink, the dlink itself, and the content host it redirects to.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].host, "api");
  // Metadata is asked for this one file only, although the query takes a list of ids.
  EXPECT_EQ(Json::parse(queryOf(requests[1].request)["fsids"]).size(), 1u);
  EXPECT_EQ(queryOf(requests[1].request)["dlink"], "1");
  EXPECT_EQ(requests[2].host, "download");
  EXPECT_EQ(requests[2].request.header("user-agent"), "pan.baidu.com");
  EXPECT_EQ(queryOf(requests[2].request)["access_token"], peer.accessToken());
  EXPECT_EQ(requests[3].host, "content");
  // The dlink needs the token, but the redirect leads to another host. The client must pass it on
  // neither in the query nor in a header.
  EXPECT_EQ(requests[3].request.query().find(peer.accessToken()), std::string::npos);
  EXPECT_FALSE(requests[3].request.hasHeader("authorization"));
}

TEST_F(BaiduPanTest, ARedirectThatLeadsNowhereIsAFailureNotAnEmptyFile) {
  peer.putFile("/apps/vellari/x.json", "content");
  test::ProviderHttpFaults faults;
  // The listing, the metadata, then the dlink answers 302 without a Location.
  faults.answerStatus(3, 302);
  auto ch = channel();
  // If the redirect's body were taken as the file, the caller would receive wrong or empty content
  // in place of an error.
  AppException e = appErrorOf([&]() -> Task<void> { co_await ch->getFile("x.json", ChannelResponseType::bytes); });
  EXPECT_EQ(e.code(), "sync_remote_service_err");
}

TEST_F(BaiduPanTest, ErrorNumbersOfMissingItemsAreNoFailure) {
  auto ch = channel();
  // The folder of the file does not exist: the listing answers errno -9.
  EXPECT_EQ(test::readChannelFile(*ch, "no/such/x.json"), std::nullopt);
  // The listing alone settles that the file is missing; no metadata is asked for after it.
  EXPECT_EQ(peer.lines().size(), 1u);
  // Deleting what is not there succeeds, so a repeated deletion does no harm. A throw here would
  // fail the test.
  test::run([&]() -> Task<void> { co_await ch->delFile("no/such/x.json"); });
  peer.putFile("/apps/vellari/f/x.json", "x");
  peer.putFile("/apps/vellari/f/y.json", "y");
  // Removing a folder takes its files with it, without the caller deleting them one by one.
  test::run([&]() -> Task<void> { co_await ch->removeDir("f"); });
  EXPECT_FALSE(peer.isFolder("/apps/vellari/f"));
  EXPECT_EQ(peer.file("/apps/vellari/f/y.json"), std::nullopt);
}

TEST_F(BaiduPanTest, OnlyTheNumberZeroIsSuccess) {
  struct Case {
    const char* reply;
    bool fails;
  };
  // Zero passes only as a number, and an absent errno counts as success. "0" as text is a failure,
  // while the text "-9" is still recognised as a missing item, as is 31066. The -8 that folder
  // creation tolerates is an error for a read.
  const Case cases[] = {
      {R"({"errno":0,"list":[]})", false},
      {R"({"list":[]})", false},
      {R"({"errno":"0","list":[]})", true},
      {R"({"errno":-6})", true},
      {R"({"errno":31066})", false},
      {R"({"errno":"-9"})", false},
      {R"({"errno":-8})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Declared inside the loop, so that each case sets its own fault for its first request.
    test::ProviderHttpFaults faults;
    faults.answerStatus(1, 200, c.reply);
    auto ch = channel();
    auto read = [&]() -> Task<void> { co_await ch->getFile("x.json", ChannelResponseType::bytes); };
    if (c.fails) {
      AppException e = appErrorOf(read);
      ASSERT_TRUE(e.data());
      // The reply itself came with HTTP 200. The error number in its body is what turns it into a
      // failure reported with status 400.
      EXPECT_EQ((*e.data())["statusCode"], 400);
      EXPECT_EQ(e.code(), "sync_remote_service_err");
    } else {
      EXPECT_NO_THROW(test::run(read));
    }
  }
}

TEST_F(BaiduPanTest, TheAppFolderItselfIsNeverDeleted) {
  // The app folder is shared by accounts, so removing it would take the data of u2 along with that
  // of u1.
  peer.putFile("/apps/vellari/vellari/DATA/u2/x.json", "other account");
  auto ch = channel();
  // Three spellings that all reduce to the app folder, one of them with blanks around the slash.
  for (const char* path : {"", "/", " / "}) {
    SCOPED_TRACE(path);
    // The call must throw. Returning quietly would let a caller believe that the folder had been
    // removed.
    appErrorOf([&]() -> Task<void> { co_await ch->removeDir(path); });
  }
  EXPECT_EQ(peer.file("/apps/vellari/vellari/DATA/u2/x.json"), "other account");
}

// The token travels in every query; no failure text and no crash report may
// show it, whichever host refused or failed.
TEST_F(BaiduPanTest, NoFailureTextOrReportShowsTheTokenOfTheQuery) {
  test::ClosedPort closed;
  // A distinct text, so that finding it in a message can only mean that the token leaked.
  const std::string wrong = "baidu-wrong-token-7f3a";
  struct Case {
    const char* name;
    BaiduPanHosts hosts;
    std::string token;
    std::function<Task<void>(BaseChannel&)> op;
  };
  auto write = [](BaseChannel& ch) -> Task<void> { co_await ch.updateFile("x.json", bytesOf("x")); };
  const Case cases[] = {
      {"api refuses the token", hostsOf(peer), wrong, write},
      {"upload host refuses it", hostsOf(peer), peer.accessToken(),
       [](BaseChannel& ch) -> Task<void> {
         // Lives in the coroutine's own frame, so the fault holds across the co_await and ends
         // with this case. The first request, precreate, passes; the second goes to the upload
         // host and gets the 403.
         test::ProviderHttpFaults faults;
         faults.answerStatus(2, 403, R"({"error_code":31045})");
         co_await ch.updateFile("x.json", bytesOf("x"));
       }},
      {"upload host unreachable", {peer.apiOrigin(), closed.url("")}, peer.accessToken(), write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<const PathCloudDriveProvider>(baiduPanProvider(c.hosts));
    auto ch = std::make_shared<PathCloudDriveChannel>(Json{{"accessToken", c.token}}, "3", "u1", provider);
    AppException e = appErrorOf([&]() -> Task<void> { co_await c.op(*ch); });
    // Gathers the places a token could surface: the error's text, its data, and the messages and
    // stack traces of the reported events.
    std::string texts = e.toString() + "\n" + (e.data() ? e.data()->dump() : "");
    for (const auto& event : test::fakePlatform().crashReporter->events())
      texts += "\n" + event.message + "\n" + event.stackTrace;
    EXPECT_EQ(texts.find(c.token), std::string::npos) << texts;
    // The parameter's name must be absent too, which also catches a token that was shortened or
    // encoded differently in the text.
    EXPECT_EQ(texts.find("access_token="), std::string::npos) << texts;
  }
}

// The refresh through the app's web service.
class BaiduPanRefreshTest : public test::ApiTest {
 protected:
  // The base set-up comes first, since the service and the sign-in build on it. The app's web
  // service hands a refresh to the same peer that serves the drive, so the token it returns is one
  // that this peer accepts.
  void SetUp() override {
    test::ApiTest::SetUp();
    packageFakeService();
    signIn("own-access", "own-refresh");
    service_->setBaiduPanRefresh([this](const std::string& token) { return peer.refresh(token); });
  }
  // Leaves the configuration untouched and fills in no token, because these tests depend on
  // sending a stale one.
  std::shared_ptr<PathCloudDriveChannel> channel(Json config) {
    return std::make_shared<PathCloudDriveChannel>(
        std::move(config), "3", "u1", std::make_shared<const PathCloudDriveProvider>(baiduPanProvider(hostsOf(peer))));
  }
  test::FakeBaiduPan peer;
};

TEST_F(BaiduPanRefreshTest, AnExpiredTokenIsRefreshedOnceForTheOperationAndNeverStored) {
  // Copied before the expiry, because the peer's own token changes with the refresh.
  const std::string stale = peer.accessToken();
  peer.expireAccessToken();
  // A refresh needs both a refresh token and an expiry that is known and past; this configuration
  // has the two.
  Json config = {{"accessToken", stale}, {"refreshToken", peer.refreshToken()}, {"expiresAt", "2020-01-01T00:00:00Z"}};
  auto ch = channel(config);
  test::run([&]() -> Task<void> { co_await ch->updateFile("a/x.json", bytesOf("x")); });
  EXPECT_EQ(peer.file("/apps/vellari/a/x.json"), "x");
  // The write makes several requests, for the folder and for the upload steps, and they share the
  // one refreshed token.
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/refresh"), 1u);
  for (const auto& request : service_->requests()) {
    if (request.path() != "/api/oauth/baidu-pan/refresh") continue;
    EXPECT_EQ(Json::parse(request.body), (Json{{"refresh_token", "baidu-refresh-1"}}));
    // The web service is called with the app's own sign-in, not with the token of the drive.
    EXPECT_EQ(request.header("authorization"), "Bearer own-access");
  }
  // Not one request carried the stale token, so the refresh came before the first call and not in
  // answer to a refusal.
  for (const auto& seen : peer.requests()) EXPECT_EQ(queryOf(seen.request)["access_token"], peer.accessToken());
  // The channel's configuration keeps the stale token: the next operation
  // refreshes again.
  EXPECT_EQ(ch->config()["accessToken"], stale);
  EXPECT_EQ(test::readChannelFile(*channel(config), "a/x.json"), "x");
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/refresh"), 2u);
}

TEST_F(BaiduPanRefreshTest, WithoutAKnownExpiryOrARefreshTokenTheStoredTokenIsSent) {
  const std::string stale = peer.accessToken();
  peer.expireAccessToken();
  // Each configuration lacks one condition for a refresh: the first has no expiry, the second an
  // expiry of digits only, which is not read as a date, and the third no refresh token. The stale
  // token is then sent and the service refuses it.
  const Json configs[] = {
      {{"accessToken", stale}, {"refreshToken", peer.refreshToken()}},
      {{"accessToken", stale}, {"refreshToken", peer.refreshToken()}, {"expiresAt", "1577836800000"}},
      {{"accessToken", stale}, {"expiresAt", "2020-01-01T00:00:00Z"}},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config.dump());
    auto ch = channel(config);
    AppException e = appErrorOf([&]() -> Task<void> { co_await ch->updateFile("x.json", bytesOf("x")); });
    EXPECT_EQ(e.code(), "sync_remote_service_err");
  }
  // Counted after the loop, so it covers all three configurations.
  EXPECT_EQ(service_->countRequests("/api/oauth/baidu-pan/refresh"), 0u);
}

TEST_F(BaiduPanRefreshTest, ARefusedRefreshFailsTheOperation) {
  auto ch = channel({{"accessToken", peer.accessToken()},
                     {"refreshToken", "not-the-refresh-token"},
                     {"expiresAt", "2020-01-01T00:00:00Z"}});
  AppException e = appErrorOf([&]() -> Task<void> { co_await ch->delFile("x.json"); });
  EXPECT_EQ(e.code(), "sync_remote_service_err");
  // The failed refresh ends the operation before anything is sent to the drive, so the stale token
  // is not tried as a fallback.
  EXPECT_EQ(peer.requests().size(), 0u);
}

TEST_F(BaiduPanTest, AMissingTokenFailsEveryRequest) {
  // Built by hand because the fixture's channel() would fill in a token. A refresh token alone
  // does not replace the missing access token.
  auto ch = std::make_shared<PathCloudDriveChannel>(
      Json{{"refreshToken", "r"}}, "3", "u1",
      std::make_shared<const PathCloudDriveProvider>(baiduPanProvider(hostsOf(peer))));
  AppException e = appErrorOf([&]() -> Task<void> { co_await ch->getFile("x.json", ChannelResponseType::bytes); });
  // The message names both accepted keys, and the check comes before any request.
  EXPECT_NE(e.toString().find("Missing config: accessToken/token"), std::string::npos) << e.toString();
  EXPECT_EQ(peer.requests().size(), 0u);
}

class BaiduPanHarness : public test::ChannelHarness {
 public:
  BaiduPanHarness() : provider_(std::make_shared<const PathCloudDriveProvider>(baiduPanProvider(hostsOf(peer_)))) {}
  std::shared_ptr<BaseChannel> channel() override { return make(peer_.accessToken()); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("baidu-not-the-token"); }
  // The refusal holds for repeats of the request as well, so a retry cannot hide it.
  void refuseNext(int status) override { faults_.answerStatusEveryTry(1, status, R"({"error_code":31045})"); }
  std::vector<std::string> secrets() const override {
    // The wrong token is listed too: a rejected credential must not appear in messages either.
    return {peer_.accessToken(), peer_.refreshToken(), "baidu-not-the-token"};
  }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& token) {
    // No expiry is given, so no refresh is attempted and the wrong token reaches the service as it
    // is.
    Json config = {{"accessToken", token}, {"refreshToken", peer_.refreshToken()}};
    return std::make_shared<PathCloudDriveChannel>(std::move(config), "3", "u1", provider_);
  }
  // Must be declared before provider_: members are initialised in the order of their declaration,
  // and the provider takes its hosts from this peer.
  test::FakeBaiduPan peer_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam baiduPanParam() {
  test::ChannelConformanceParam p;
  p.name = "baidu_pan";
  // Each call makes a harness with a peer of its own, so no files carry over from one to the next.
  // The folder passed in is not needed.
  p.makeHarness = [](const fs::path&) { return std::make_unique<BaiduPanHarness>(); };
  p.chunkSize = kDefaultFileChunkSize;
  // Three parts.
  p.largeFileBytes = 2 * kDefaultFileChunkSize + 3;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(BaiduPan, baiduPanParam());

}  // namespace
}  // namespace vellari
