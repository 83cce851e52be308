#include "plugins/all_channels.h"

#include "plugins/aliyun_drive/aliyun_drive_channel.h"
#include "plugins/azure_blob/azure_blob_channel.h"
#include "plugins/baidu_pan/baidu_pan_channel.h"
#include "plugins/cos/cos_channel.h"
#include "plugins/dropbox/dropbox_channel.h"
#include "plugins/google_drive/google_drive_channel.h"
#include "plugins/hxs/hxs_channel.h"
#include "plugins/onedrive/onedrive_channel.h"
#include "plugins/oss/oss_channel.h"
#include "plugins/s3/s3_channels.h"
#include "plugins/webdav/webdav_channel.h"

namespace vellari {

namespace {

struct StorageChannel {
  SyncChannelKind kind;
  // Made when registering, so that a provider's data rows are built once.
  ChannelBuilder (*builder)();
};

// A provider joins with one line: its kind and the function of its folder
// that gives its channel builder (objectStoreChannelBuilder or
// pathCloudDriveChannelBuilder over the provider's data row).
const std::vector<StorageChannel>& storageChannels() {
  static const std::vector<StorageChannel> list = {
      {SyncChannelKind::amazonS3, [] { return objectStoreChannelBuilder(amazonS3Provider()); }},
      {SyncChannelKind::googleCloudStorage, [] { return objectStoreChannelBuilder(googleCloudStorageProvider()); }},
      {SyncChannelKind::cloudflareR2, [] { return objectStoreChannelBuilder(cloudflareR2Provider()); }},
      {SyncChannelKind::harbinexHxs, [] { return objectStoreChannelBuilder(harbinexHxsProvider()); }},
      {SyncChannelKind::azureBlob, [] { return objectStoreChannelBuilder(azureBlobProvider()); }},
      {SyncChannelKind::tencentCos, [] { return objectStoreChannelBuilder(tencentCosProvider()); }},
      {SyncChannelKind::aliOss, [] { return objectStoreChannelBuilder(aliOssProvider()); }},
      {SyncChannelKind::googleDrive, [] { return pathCloudDriveChannelBuilder(googleDriveProvider()); }},
      {SyncChannelKind::oneDrive, [] { return pathCloudDriveChannelBuilder(oneDriveProvider()); }},
      {SyncChannelKind::dropbox, [] { return pathCloudDriveChannelBuilder(dropboxProvider()); }},
      {SyncChannelKind::webDav, [] { return pathCloudDriveChannelBuilder(webDavProvider()); }},
      {SyncChannelKind::baiduPan, [] { return pathCloudDriveChannelBuilder(baiduPanProvider()); }},
      {SyncChannelKind::aliyunDrive, [] { return pathCloudDriveChannelBuilder(aliyunDriveProvider()); }},
  };
  return list;
}

}  // namespace

void registerStorageChannels() {
  for (const auto& channel : storageChannels()) registerChannelBuilder(channel.kind, channel.builder());
}

std::vector<SyncChannelKind> storageChannelKinds() {
  std::vector<SyncChannelKind> kinds;
  for (const auto& channel : storageChannels()) kinds.push_back(channel.kind);
  return kinds;
}

}  // namespace vellari
