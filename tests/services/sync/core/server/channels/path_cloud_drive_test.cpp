/*
 * Checks that the path-based drive channel is a thin layer over a drive client: it builds a client
 * for each operation, hands the path on unchanged and maps failures to general codes. The
 * fixture's channel() supplies a provider whose factory counts the clients and connects them all
 * to one FakeDrive, whose request log and refusals the tests use.
 */
#include "services/sync/core/server/channels/path_cloud_drive.h"

#include "support/channels/fake_storage_clients.h"
#include "support/test_env.h"
#include "utils/exception.h"

namespace vellari {
namespace {

class PathCloudDriveChannelTest : public test::AppTest {
 protected:
  std::shared_ptr<PathCloudDriveChannel> channel(std::optional<std::string> label = std::nullopt) {
    PathCloudDriveProvider r;
    r.channelName = "TestDriveChannel";
    r.providerLabel = "test_drive";
    auto d = drive;
    // The factory counts through the fixture pointer, so a channel from here must not be used
    // after the fixture is gone.
    r.makeClient = [d, this](const Json& config, const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
      ++clientsBuilt;
      return std::make_unique<test::FakeDriveClient>(config, d);
    };
    return std::make_shared<PathCloudDriveChannel>(Json{{"accessToken", drive->token}}, "webdav", "u1",
                                                   std::make_shared<const PathCloudDriveProvider>(std::move(r)),
                                                   std::move(label));
  }
  std::shared_ptr<test::FakeDrive> drive = std::make_shared<test::FakeDrive>();
  int clientsBuilt = 0;
};

TEST_F(PathCloudDriveChannelTest, EveryOperationBuildsItsOwnClientAndPassesThePathOn) {
  auto ch = channel();
  test::run([&]() -> Task<void> {
    Bytes content(3, 'a');
    co_await ch->updateFile("vellari/DATA/u1/a", std::move(content));
    co_await ch->getFile("vellari/DATA/u1/a", ChannelResponseType::bytes);
    co_await ch->delFile("vellari/DATA/u1/a");
    co_await ch->removeDir("vellari/DATA/u1");
  });
  // Four operations on one channel make four clients; none is kept for the next call.
  EXPECT_EQ(clientsBuilt, 4);
  // removeDir is a single DELETE of the folder path, with no listing before it.
  EXPECT_EQ(drive->requests, (std::vector<std::string>{"PUT vellari/DATA/u1/a", "GET vellari/DATA/u1/a",
                                                       "DELETE vellari/DATA/u1/a", "DELETE vellari/DATA/u1"}));
}

TEST_F(PathCloudDriveChannelTest, FailuresTakeTheGeneralCodes) {
  auto ch = channel();
  struct Case {
    int status;
    const char* code;
  } cases[] = {{401, "unauthorized"}, {404, "sync_remote_service_err"}, {500, "sync_remote_service_err"}};
  for (const auto& c : cases) {
    // Set inside the loop because a refusal covers one request, and each delete sends one.
    drive->refuseNext(c.status);
    try {
      test::run([&]() -> Task<void> { co_await ch->delFile("vellari/DATA/u1/a"); });
      ADD_FAILURE() << "no failure for " << c.status;
    } catch (const AppException& e) {
      EXPECT_EQ(e.code(), c.code) << c.status;
      EXPECT_EQ((*e.data())["origin"], "webdav");
      EXPECT_EQ((*e.data())["operation"], "delFile");
    }
  }
}

TEST_F(PathCloudDriveChannelTest, TheLabelOfResolutionWinsOverTheRow) {
  EXPECT_EQ(channel()->providerLabel(), "test_drive");
  // The row's label test_drive applies only when no label is passed to the constructor.
  EXPECT_EQ(channel("webdav")->providerLabel(), "webdav");
}

}  // namespace
}  // namespace vellari
