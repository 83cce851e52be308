#include "plugins/all_channels.h"

#include "plugins/webdav/webdav_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

#include "support/test_env.h"
#include "utils/exception.h"

#include <algorithm>

namespace vellari {
namespace {

TEST(StorageChannelsTest, EveryListedKindResolvesAndNoOtherIsInvented) {
  // Start from an empty registry for the kinds of the list.
  for (auto kind : storageChannelKinds()) registerChannelBuilder(kind, {});
  registerStorageChannels();
  registerStorageChannels();
  const auto kinds = storageChannelKinds();
  for (auto member : syncOriginMembers()) {
    const std::string origin = syncOriginValue(member);
    const bool listed = std::find(kinds.begin(), kinds.end(), syncOriginChannelKind(member)) != kinds.end();
    if (syncOriginChannelKind(member) == SyncChannelKind::appleCloud) continue;
    try {
      auto channel = getCustomChannel(Json::object(), origin, "u1");
      EXPECT_TRUE(listed) << toString(member) << " resolves without being listed";
      ASSERT_TRUE(channel);
      EXPECT_EQ(channel->origin, origin);
      EXPECT_EQ(channel->accountId, "u1");
    } catch (const AppException& e) {
      EXPECT_FALSE(listed) << toString(member) << ": " << e.toString();
      EXPECT_EQ(e.code(), "sync_channel_notFound");
    }
  }
  for (auto kind : kinds) registerChannelBuilder(kind, {});
}

TEST(StorageChannelsTest, ObjectStoreOriginsBuildTheirProvidersChannel) {
  registerStorageChannels();
  const std::pair<const char*, const char*> cases[] = {
      {"6", "AmazonS3Channel"},           {"s3", "AmazonS3Channel"},           {"minio_s3", "AmazonS3Channel"},
      {"7", "CloudflareR2Channel"},       {"r2", "CloudflareR2Channel"},       {"9", "AzureBlobChannel"},
      {"azure_blob", "AzureBlobChannel"}, {"10", "GoogleCloudStorageChannel"}, {"gcs", "GoogleCloudStorageChannel"},
      {"5", "TencentCOSChannel"},         {"cos", "TencentCOSChannel"},         {"1", "AliOSSChannel"},
      {"alioss", "AliOSSChannel"},
  };
  for (const auto& [origin, name] : cases) {
    auto channel = std::dynamic_pointer_cast<ObjectStoreChannel>(getCustomChannel(Json::object(), origin, "u1"));
    ASSERT_TRUE(channel) << origin;
    EXPECT_EQ(channel->provider().channelName, name) << origin;
    EXPECT_EQ(channel->origin, origin);
  }
}

TEST(StorageChannelsTest, WebDavOriginsBuildTheWebDavChannelWithTheirPreset) {
  registerStorageChannels();
  const std::pair<const char*, const char*> cases[] = {
      {"webdav", "https://own.test/dav"},       {"115_pan", "https://own.test/dav"},
      {"guangya_pan", "https://own.test/dav"},  {"nas_webdav", "https://own.test/dav"},
      {"synology_nas", "https://own.test/dav"}, {"qnap_nas", "https://own.test/dav"},
      {"jianguoyun", kJianGuoYunDavUrl},        {"123_pan", kPan123DavUrl},
  };
  for (const auto& [origin, endpoint] : cases) {
    SCOPED_TRACE(origin);
    // The presets' services take no endpoint of their own.
    const bool preset = std::string(endpoint) != "https://own.test/dav";
    const Json config = preset ? Json::object() : Json{{"endpoint", "https://own.test/dav/"}};
    auto channel = std::dynamic_pointer_cast<PathCloudDriveChannel>(getCustomChannel(config, origin, "u1"));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->provider().channelName, "WebDAVChannel");
    EXPECT_EQ(channel->providerLabel(), "webdav");
    auto client = channel->getClient();
    auto* dav = dynamic_cast<WebDAVClient*>(client.get());
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->endpoint(), endpoint);
  }
}

TEST(StorageChannelsTest, DriveOriginsBuildTheirDrivesChannel) {
  registerStorageChannels();
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2", "AliyunDriveChannel", "aliyun_drive"},   {"aliyun_drive", "AliyunDriveChannel", "aliyun_drive"},
      {"3", "BaiduPanChannel", "baidu_pan"},         {"baidu_pan", "BaiduPanChannel", "baidu_pan"},
      {"google_drive", "GoogleDriveChannel", "google_drive"},
      {"onedrive", "OneDriveChannel", "onedrive"},
      {"dropbox", "DropboxChannel", "dropbox"},
  };
  for (const auto& [origin, name, label] : cases) {
    auto channel = std::dynamic_pointer_cast<PathCloudDriveChannel>(getCustomChannel(Json::object(), origin, "u1"));
    ASSERT_TRUE(channel) << origin;
    EXPECT_EQ(channel->provider().channelName, name) << origin;
    EXPECT_EQ(channel->origin, origin);
    EXPECT_EQ(channel->providerLabel(), label) << origin;
  }
}

}  // namespace
}  // namespace vellari
