/*
 * Builds the list of storage providers by starting from the S3 rows and appending one row for each
 * further provider folder. Registration and the list of kinds both come from that one function, so
 * a row added there reaches both. The rows are built afresh on each call, and nothing is kept here
 * between calls.
 */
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

std::vector<ChannelKindRow> storageChannelRows() {
  // A provider folder joins with one line: the function of its folder that
  // gives its row (kind, label, origins, builder).
  std::vector<ChannelKindRow> rows = s3ChannelKinds();
  rows.push_back(harbinexHxsChannelKind());
  rows.push_back(azureBlobChannelKind());
  rows.push_back(tencentCosChannelKind());
  rows.push_back(aliOssChannelKind());
  rows.push_back(googleDriveChannelKind());
  rows.push_back(oneDriveChannelKind());
  rows.push_back(dropboxChannelKind());
  rows.push_back(webDavChannelKind());
  rows.push_back(baiduPanChannelKind());
  rows.push_back(aliyunDriveChannelKind());
  return rows;
}

void registerStorageChannels() {
  std::vector<ChannelKindRow> rows = storageChannelRows();
  // The old kinds all go out before the first new row goes in, so a repeated call does not collide
  // with rows it registered earlier.
  for (const auto& row : rows) unregisterChannelKind(row.kind);
  for (auto& row : rows) registerChannelKind(std::move(row));
}

std::vector<std::string> storageChannelKinds() {
  std::vector<std::string> kinds;
  for (const auto& row : storageChannelRows()) kinds.push_back(row.kind);
  return kinds;
}

}  // namespace vellari
