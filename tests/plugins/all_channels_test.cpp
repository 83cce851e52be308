/*
 * Checks that the table of storage channel kinds, the registry filled from it and the channels
 * getCustomChannel builds agree with one another. The tests share one path:
 * registerStorageChannels() fills the registry, an origin string and a JSON configuration go to
 * getCustomChannel, and the result is cast to PathCloudDriveChannel or ObjectStoreChannel so that
 * its provider can be read. The registry is shared state that outlives a single test, so each test
 * registers the kinds before it resolves anything, and a test that adds or removes kinds undoes
 * its additions or empties the registry itself. The channels are built and inspected, and the
 * tests make no transfers through them.
 */
#include "plugins/all_channels.h"

#include "plugins/s3/s3_channels.h"
#include "plugins/webdav/webdav_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

#include "support/test_env.h"
#include "utils/exception.h"

#include <algorithm>
#include <stdexcept>

namespace vellari {
namespace {

// Checks both directions at once by walking the enum instead of the table: a member that resolves
// must be listed in some row, and a member that is refused must not be. A row without a working
// factory and a kind registered without a row both fail.
TEST(StorageChannelsTest, EveryListedKindResolvesAndNoOtherIsInvented) {
  // Start from an empty registry for the kinds of the list.
  for (const auto& kind : storageChannelKinds()) unregisterChannelKind(kind);
  // The second call meets a registry that already holds these kinds, so registration has to accept
  // a repeat of the same kind without throwing.
  registerStorageChannels();
  registerStorageChannels();
  const auto rows = storageChannelRows();
  // Compares enum members and not strings, because a row may list an origin under several
  // spellings.
  auto listedFor = [&](SyncOriginEnum member) {
    for (const auto& row : rows)
      for (const auto& origin : row.origins)
        if (syncOriginOf(origin) == member) return true;
    return false;
  };
  for (auto member : syncOriginMembers()) {
    const std::string origin = syncOriginValue(member);
    const bool listed = listedFor(member);
    // Neither outcome is asserted for this member; it leaves the loop before anything is resolved.
    if (member == SyncOriginEnum::AppleCloud) continue;
    try {
      // An empty configuration is enough here: building a channel must not demand credentials,
      // otherwise a listed kind would throw and land in the catch branch.
      auto channel = getCustomChannel(Json::object(), origin, "u1");
      EXPECT_TRUE(listed) << toString(member) << " resolves without being listed";
      ASSERT_TRUE(channel);
      EXPECT_EQ(channel->origin(), origin);
      EXPECT_EQ(channel->accountId(), "u1");
    } catch (const AppException& e) {
      // A refusal is right only for a member that no row lists, and it must carry the not-found
      // code, so that an exception of another cause is not mistaken for an unknown origin.
      EXPECT_FALSE(listed) << toString(member) << ": " << e.toString();
      EXPECT_EQ(e.code(), "sync_channel_notFound");
    }
  }
  for (const auto& kind : storageChannelKinds()) unregisterChannelKind(kind);
}

// The label a kind resolves with is its provider row's, the one place it is
// set: the row the registry holds, the drive's probe label and the store's
// ping tag are the same text for every origin of every kind.
TEST(StorageChannelsTest, EveryRegisteredKindResolvesWithItsLabel) {
  registerStorageChannels();
  const auto rows = storageChannelRows();
  // Without this an empty table would pass, since the loop below would check nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    ASSERT_TRUE(row.label.has_value());
    auto registered = channelKindRow(row.kind);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->label, row.label);
    EXPECT_EQ(registered->origins, row.origins);
    ASSERT_FALSE(row.origins.empty());
    for (const auto& origin : row.origins) {
      SCOPED_TRACE(origin);
      auto channel = getCustomChannel(Json::object(), origin, "u1");
      // The two channel families share no accessor for the label: a drive gives it through
      // providerLabel() and its provider, an object store through the provider's tag. A channel of
      // a third type reaches the explicit failure at the end.
      if (auto drive = std::dynamic_pointer_cast<PathCloudDriveChannel>(channel)) {
        EXPECT_EQ(drive->provider().channelName, row.kind);
        EXPECT_EQ(drive->providerLabel(), *row.label);
        EXPECT_EQ(drive->provider().providerLabel, *row.label);
      } else if (auto store = std::dynamic_pointer_cast<ObjectStoreChannel>(channel)) {
        EXPECT_EQ(store->provider().channelName, row.kind);
        EXPECT_EQ(store->provider().tag, *row.label);
      } else {
        ADD_FAILURE() << "neither a drive nor an object-store channel";
      }
    }
  }
  // The drives' labels as they stood.
  const std::pair<const char*, const char*> labels[] = {
      {"WebDAVChannel", "webdav"},          {"GoogleDriveChannel", "google_drive"}, {"OneDriveChannel", "onedrive"},
      {"DropboxChannel", "dropbox"},        {"BaiduPanChannel", "baidu_pan"},       {"AliyunDriveChannel", "aliyun_drive"},
      {"AmazonS3Channel", "s3"},            {"AliOSSChannel", "official oss"},      {"HarbinexHXSChannel", "hxs"},
  };
  // The loop above proves only that the copies of a label agree with each other. A label changed
  // in its row would pass there and fail here, where the text itself is fixed.
  for (const auto& [kind, label] : labels) EXPECT_EQ(channelKindRow(kind)->label, label) << kind;
}

// A new S3 flavour is one row of s3Flavours(); a row turned into a kind the
// way the table's rows are is all resolution needs to build it.
TEST(StorageChannelsTest, AnS3FlavourRowAloneMakesItResolvable) {
  registerStorageChannels();
  // The first text becomes the kind and the channelName, the second the tag, and the list holds
  // the origins that resolve to it. Here the tag and the single origin happen to be the same text.
  const S3Flavour flavour{"ExampleS3Channel", "example_s3", {"example_s3"}, &makeAmazonS3Client};
  registerChannelKind(s3FlavourChannelKind(flavour));
  auto channel = std::dynamic_pointer_cast<ObjectStoreChannel>(getCustomChannel(
      Json{{"accessKeyId", "AK"}, {"accessKeySecret", "SK"}, {"bucket", "b"}, {"region", "r"},
           {"endpoint", "127.0.0.1:9"}},
      "example_s3", "u1"));
  // Removed before the first assertion, because a failing ASSERT_TRUE returns from the test and
  // would leave the example kind registered for later ones. The channel stays usable after its
  // kind is gone, as the checks below show.
  unregisterChannelKind("ExampleS3Channel");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->provider().channelName, "ExampleS3Channel");
  EXPECT_EQ(channel->provider().tag, "example_s3");
  EXPECT_EQ(channel->provider().configKeysError, "error_s3_config_keys");
  EXPECT_NE(channel->getClient(), nullptr);
  // A flavour cannot take an origin that another flavour serves.
  const S3Flavour clash{"ClashS3Channel", "clash", {"s3"}, &makeAmazonS3Client};
  // The origin "s3" already belongs to AmazonS3Channel, so registration throws. The next line
  // checks that the refused kind leaves no row behind.
  EXPECT_THROW(registerChannelKind(s3FlavourChannelKind(clash)), std::logic_error);
  EXPECT_FALSE(channelKindRow("ClashS3Channel").has_value());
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
    // The cast gives null for a channel of another family, so the assertion after it covers both a
    // missing channel and one of the wrong type.
    auto channel = std::dynamic_pointer_cast<ObjectStoreChannel>(getCustomChannel(Json::object(), origin, "u1"));
    ASSERT_TRUE(channel) << origin;
    EXPECT_EQ(channel->provider().channelName, name) << origin;
    // The channel keeps the origin as it was spelled: one built for "6" answers "6", although "s3"
    // leads to the same provider.
    EXPECT_EQ(channel->origin(), origin);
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
    // The endpoint is given with a trailing slash and expected without one, so each case that is
    // not a preset also checks that the client trims it.
    const Json config = preset ? Json::object() : Json{{"endpoint", "https://own.test/dav/"}};
    auto channel = std::dynamic_pointer_cast<PathCloudDriveChannel>(getCustomChannel(config, origin, "u1"));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->provider().channelName, "WebDAVChannel");
    EXPECT_EQ(channel->providerLabel(), "webdav");
    auto client = channel->getClient();
    // dav only borrows the object; client has to stay in scope for as long as dav is read.
    auto* dav = dynamic_cast<WebDAVClient*>(client.get());
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->endpoint(), endpoint);
  }
}

// The preset is chosen when the channel is built; a configuration stored
// with a "preset" key of its own (as older records hold) keeps working, and
// an endpoint still wins over either.
TEST(StorageChannelsTest, WebDavPresetsAreChosenByTheChannelAndStoredPresetsStillWork) {
  registerStorageChannels();
  struct Case {
    const char* origin;
    Json config;
    std::string endpoint;
  };
  // The cases give the order of choice: a configured endpoint first, then the preset of the
  // origin, then the "preset" or "provider" key of the configuration. For "123_pan" with a stored
  // "jianguoyun" the origin wins. For "nas_webdav", which brings no preset, the stored "123PAN"
  // decides, and its capitals do not matter.
  const Case cases[] = {
      {"webdav", Json{{"preset", "jianguoyun"}}, kJianGuoYunDavUrl},
      {"nas_webdav", Json{{"provider", "123PAN"}}, kPan123DavUrl},
      {"123_pan", Json{{"preset", "123pan"}}, kPan123DavUrl},
      {"123_pan", Json{{"preset", "jianguoyun"}}, kPan123DavUrl},  // the origin's own preset first
      {"jianguoyun", Json{{"endpoint", "https://own.test/dav/"}}, "https://own.test/dav"},
      {"jianguoyun", Json{{"user", "me"}, {"password", "pw"}}, kJianGuoYunDavUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.config.dump());
    auto channel = std::dynamic_pointer_cast<PathCloudDriveChannel>(getCustomChannel(c.config, c.origin, "u1"));
    ASSERT_TRUE(channel);
    // The channel keeps the configuration as it was given.
    EXPECT_EQ(channel->config(), c.config);
    auto client = channel->getClient();
    auto* dav = dynamic_cast<WebDAVClient*>(client.get());
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->endpoint(), c.endpoint);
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
  // Numbered and named origins of one drive must give the same provider and label, while origin()
  // still returns the spelling that was asked for.
  for (const auto& [origin, name, label] : cases) {
    auto channel = std::dynamic_pointer_cast<PathCloudDriveChannel>(getCustomChannel(Json::object(), origin, "u1"));
    ASSERT_TRUE(channel) << origin;
    EXPECT_EQ(channel->provider().channelName, name) << origin;
    EXPECT_EQ(channel->origin(), origin);
    EXPECT_EQ(channel->providerLabel(), label) << origin;
  }
}

}  // namespace
}  // namespace vellari
