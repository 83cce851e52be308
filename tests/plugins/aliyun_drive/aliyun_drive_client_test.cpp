// The Aliyun Drive client against the loopback stand-in of the drive
// service: names resolved to file ids page by page, folders created on the
// way, uploads in parts to pre-signed addresses, the overwrite that keeps the
// old file until the new one is complete, and the channel through the
// conformance suite.
#include "plugins/aliyun_drive/aliyun_drive_channel.h"

#include "support/drives/fake_aliyun_drive.h"
#include "support/channels/channel_conformance.h"
#include "support/channels/provider_http_faults.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

using test::bytesOf;

using test::appErrorOf;

class AliyunDriveTest : public test::AppTest {
 protected:
  Json config() const {
    return {{"accessToken", peer.accessToken()}, {"domainId", peer.domainId()}, {"driveId", peer.driveId()}};
  }
  std::shared_ptr<PathCloudDriveChannel> channel(Json c) {
    return std::make_shared<PathCloudDriveChannel>(
        std::move(c), "2", "u1",
        std::make_shared<const PathCloudDriveProvider>(aliyunDriveProvider(peer.endpoint())));
  }
  std::shared_ptr<PathCloudDriveChannel> channel() { return channel(config()); }
  fs::path localFile(const std::string& name, const std::string& content) {
    fs::path file = appSupport() / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::vector<Json> bodiesOf(const std::string& call) const {
    std::vector<Json> out;
    for (const auto& seen : peer.requests())
      if (seen.host == "api" && seen.request.path() == call) out.push_back(Json::parse(seen.request.body));
    return out;
  }

  test::FakeAliyunDrive peer;
};

TEST_F(AliyunDriveTest, PartListsAreThirtyTwoMebibytesWithTheRemainderLast) {
  const std::uint64_t chunk = kDefaultFileChunkSize;
  EXPECT_EQ(AliyunDriveClient::buildPartInfoList(0), Json::parse(R"([{"part_number":1,"part_size":0}])"));
  EXPECT_EQ(AliyunDriveClient::buildPartInfoList(5), Json::parse(R"([{"part_number":1,"part_size":5}])"));
  Json three = AliyunDriveClient::buildPartInfoList(2 * chunk + 1);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1], (Json{{"part_number", 2}, {"part_size", chunk}}));
  EXPECT_EQ(three[2], (Json{{"part_number", 3}, {"part_size", 1}}));
  EXPECT_EQ(AliyunDriveClient::buildPartInfoList(chunk).size(), 1u);
}

TEST_F(AliyunDriveTest, AFailedUploadLeavesTheOldFileAsItWas) {
  auto ch = channel();
  const fs::path local = localFile("new.json", "new from a file");
  struct Case {
    const char* name;
    std::function<Task<void>(BaseChannel&)> write;
  };
  const Case cases[] = {
      {"bytes", [](BaseChannel& c) -> Task<void> { co_await c.updateFile("d/x.json", bytesOf("new")); }},
      {"file", [&local](BaseChannel& c) -> Task<void> { co_await c.updateFileFromFile("d/x.json", local.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = peer.putFile("d/x.json", "old");
    peer.refuseNextPartUpload(500);
    appErrorOf([&]() -> Task<void> { co_await c.write(*ch); });
    EXPECT_EQ(peer.file("d/x.json"), "old");
    EXPECT_EQ(test::readChannelFile(*ch, "d/x.json"), "old");
    EXPECT_TRUE(bodiesOf("/v2/file/delete").empty());
  }
  // A write that completes replaces the content under the same name.
  test::run([&]() -> Task<void> { co_await ch->updateFile("d/x.json", bytesOf("new")); });
  EXPECT_EQ(test::readChannelFile(*ch, "d/x.json"), "new");
  auto creates = bodiesOf("/v2/file/create");
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(creates.back()["check_name_mode"], "overwrite");
  EXPECT_EQ(peer.paths(), (std::vector<std::string>{"d", "d/x.json"}));
}

TEST_F(AliyunDriveTest, AListingIsReadPageByPageFollowingTheMarker) {
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    peer.putFile(std::string("big/") + name, name);
  }
  auto ch = channel();
  EXPECT_EQ(test::readChannelFile(*ch, "big/f249"), "f249");
  auto lists = bodiesOf("/v2/file/list");
  // "big" in the root, then three pages of its children.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_FALSE(lists[1].contains("marker"));
  EXPECT_EQ(lists[2]["marker"], "f099");
  EXPECT_EQ(lists[3]["marker"], "f199");
  for (const auto& body : lists) EXPECT_EQ(body["limit"], 100);
  EXPECT_EQ(lists[0], (Json{{"drive_id", peer.driveId()}, {"parent_file_id", "root"}, {"limit", 100}}));
}

// A drive that names a marker it gave before fails the lookup instead of
// paging for ever.
TEST_F(AliyunDriveTest, AListingThatRepeatsItsMarkerFails) {
  test::FakeScriptedHttpServer drive;
  for (const char* marker : {"m1", "m2", "m1", "m2"})
    drive.answer(test::LoopbackResponse::json(Json{{"items", Json::array()}, {"next_marker", marker}}.dump()));
  Json c = config();
  c["endpoint"] = drive.origin();
  auto ch = channel(c);
  AppException e = appErrorOf([&]() -> Task<void> { co_await ch->getFile("a/b", ChannelResponseType::bytes); });
  ASSERT_TRUE(e.data());
  EXPECT_NE((*e.data())["cause"].dump().find("repeats a continuation token"), std::string::npos) << e.data()->dump();
  EXPECT_EQ(drive.lines().size(), 3u);
}

TEST_F(AliyunDriveTest, WritesLookOnlyForFoldersOnTheWayAndCreateTheMissingOnes) {
  auto ch = channel();
  test::run([&]() -> Task<void> { co_await ch->updateFile("a/b/x.json", bytesOf("x")); });
  EXPECT_TRUE(peer.isFolder("a"));
  EXPECT_TRUE(peer.isFolder("a/b"));
  EXPECT_EQ(peer.file("a/b/x.json"), "x");
  auto creates = bodiesOf("/v2/file/create");
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0]["type"], "folder");
  EXPECT_EQ(creates[0]["check_name_mode"], "refuse");
  EXPECT_EQ(creates[2]["part_info_list"], Json::parse(R"([{"part_number":1,"part_size":1}])"));
  // The part's etag goes into the completion.
  auto completes = bodiesOf("/v2/file/complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["part_info_list"][0]["part_number"], 1);
  EXPECT_FALSE(completes[0]["part_info_list"][0]["etag"].get<std::string>().empty());
  // The folders exist now: the next write creates only the file.
  peer.clearRequests();
  test::run([&]() -> Task<void> { co_await ch->updateFile("a/b/y.json", bytesOf("y")); });
  EXPECT_EQ(bodiesOf("/v2/file/create").size(), 1u);
}

TEST_F(AliyunDriveTest, MissingUploadAddressesComeFromTheUploadUrlCall) {
  peer.setCreateUrlLimit(1);
  const std::size_t chunk = kDefaultFileChunkSize;
  std::string content(chunk + 3, 'z');
  content.replace(chunk, 3, "end");
  const fs::path local = localFile("two.bin", content);
  auto ch = channel();
  test::run([&]() -> Task<void> { co_await ch->updateFileFromFile("two.bin", local.string()); });
  EXPECT_EQ(peer.file("two.bin"), content);
  auto asked = bodiesOf("/v2/file/get_upload_url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["part_info_list"].size(), 2u);

  // A byte write whose create gave no address asks for it too.
  peer.setCreateUrlLimit(0);
  test::run([&]() -> Task<void> { co_await ch->updateFile("small.json", bytesOf("s")); });
  EXPECT_EQ(peer.file("small.json"), "s");
  EXPECT_EQ(bodiesOf("/v2/file/get_upload_url").size(), 2u);
}

TEST_F(AliyunDriveTest, AnEmptyFileIsOnePartOfSizeZeroWithNothingUploaded) {
  const fs::path local = localFile("empty.bin", "");
  auto ch = channel();
  test::run([&]() -> Task<void> { co_await ch->updateFileFromFile("e.bin", local.string()); });
  EXPECT_EQ(peer.file("e.bin"), "");
  for (const auto& seen : peer.requests()) EXPECT_NE(seen.host, "upload");
  auto completes = bodiesOf("/v2/file/complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["part_info_list"], Json::array());
}

TEST_F(AliyunDriveTest, TheConfigurationNamesTheDriveTheRootAndTheEndpoint) {
  peer.putFile("mine/base/x.json", "under my root");
  Json c = config();
  c["apiEndpoint"] = peer.endpoint() + "/";
  c["rootPath"] = "/base/";
  c["root_file_id"] = *peer.fileId("mine");
  // The default endpoint is a closed port: the configured one wins.
  test::ClosedPort closed;
  auto provider = std::make_shared<const PathCloudDriveProvider>(aliyunDriveProvider(closed.url("")));
  auto ch = std::make_shared<PathCloudDriveChannel>(c, "2", "u1", provider);
  EXPECT_EQ(test::readChannelFile(*ch, "x.json"), "under my root");
  for (const auto& seen : peer.requests()) {
    EXPECT_EQ(seen.request.target.find("//"), std::string::npos) << seen.request.target;
    if (seen.host == "api") EXPECT_EQ(seen.request.query(), "domain_id=" + peer.domainId());
  }

  for (const char* key : {"accessToken", "domainId", "driveId"}) {
    SCOPED_TRACE(key);
    Json partial = config();
    partial.erase(key);
    AppException e = appErrorOf([&]() -> Task<void> { co_await channel(partial)->delFile("x.json"); });
    const std::string aliases = std::string(key) == "accessToken" ? "accessToken/token"
                                : std::string(key) == "domainId"  ? "domainId/domain_id"
                                                                  : "driveId/drive_id";
    EXPECT_NE(e.toString().find("Missing config: " + aliases), std::string::npos) << e.toString();
  }
}

TEST_F(AliyunDriveTest, AFolderOrAMissingFileReadsAsNothing) {
  peer.putFile("d/x.json", "x");
  auto ch = channel();
  EXPECT_EQ(test::readChannelFile(*ch, "d"), std::nullopt);
  EXPECT_EQ(test::readChannelFile(*ch, "d/none.json"), std::nullopt);
  EXPECT_EQ(test::readChannelFile(*ch, "none/x.json"), std::nullopt);
}

TEST_F(AliyunDriveTest, ADownloadLeftAtARedirectIsAFailureNotAnEmptyFile) {
  peer.putFile("x.json", "content");
  test::ProviderHttpFaults faults;
  // The listing, the file's details, then the download answers 302 without a
  // Location.
  faults.answerStatus(3, 302);
  AppException e = appErrorOf([&]() -> Task<void> { co_await channel()->getFile("x.json", ChannelResponseType::bytes); });
  EXPECT_EQ(e.code(), "sync_remote_service_err");
}

TEST_F(AliyunDriveTest, TheRootItselfIsNeverDeleted) {
  peer.putFile("vellari/DATA/u2/x.json", "other account");
  auto ch = channel();
  for (const char* path : {"", "/", " / "}) {
    SCOPED_TRACE(path);
    appErrorOf([&]() -> Task<void> { co_await ch->removeDir(path); });
  }
  EXPECT_EQ(peer.file("vellari/DATA/u2/x.json"), "other account");
  EXPECT_TRUE(bodiesOf("/v2/file/delete").empty());
}

TEST_F(AliyunDriveTest, AnExpiredTokenIsUnauthorized) {
  const std::string stale = peer.accessToken();
  peer.renewAccessToken();
  Json c = config();
  c["accessToken"] = stale;
  AppException e = appErrorOf([&]() -> Task<void> { co_await channel(c)->getFile("x", ChannelResponseType::bytes); });
  EXPECT_EQ(e.code(), "unauthorized");
}

class AliyunDriveHarness : public test::ChannelHarness {
 public:
  AliyunDriveHarness()
      : provider_(std::make_shared<const PathCloudDriveProvider>(aliyunDriveProvider(peer_.endpoint()))) {}
  std::shared_ptr<BaseChannel> channel() override { return make(peer_.accessToken()); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("pds-not-the-token"); }
  void refuseNext(int status) override { faults_.answerStatusEveryTry(1, status, R"({"code":"Refused"})"); }
  std::vector<std::string> secrets() const override { return {peer_.accessToken(), "pds-not-the-token"}; }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& token) {
    Json config = {{"accessToken", token}, {"domainId", peer_.domainId()}, {"driveId", peer_.driveId()}};
    return std::make_shared<PathCloudDriveChannel>(std::move(config), "2", "u1", provider_);
  }
  test::FakeAliyunDrive peer_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam aliyunDriveParam() {
  test::ChannelConformanceParam p;
  p.name = "aliyun_drive";
  p.makeHarness = [](const fs::path&) { return std::make_unique<AliyunDriveHarness>(); };
  p.chunkSize = kDefaultFileChunkSize;
  // Three parts.
  p.largeFileBytes = 2 * kDefaultFileChunkSize + 3;
  // The stand-in's download addresses serve once, as the drive's expire.
  p.resendsBrokenDownloads = false;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(AliyunDrive, aliyunDriveParam());

}  // namespace
}  // namespace vellari
