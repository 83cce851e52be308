// Channel resolution: the account record's chosen storage target turned into
// one BaseChannel, through a registry of channel builders per channel kind.
#pragma once

#include "services/sync/core/server/channels/base.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The storage services a channel entry can name. The own sync service is
// channel id "0" and stands outside this list.
enum class SyncOriginEnum {
  AliYunOSS,
  AliYunPan,
  BaiduYunPan,
  AppleCloud,
  TencentCOS,
  AWSS3,
  MinIOS3,
  CloudflareR2,
  HarbinexHXS,
  AzureBlob,
  GoogleCloudStorage,
  GoogleDrive,
  OneDrive,
  Dropbox,
  WebDAV,
  Pan115,
  GuangyaPan,
  JianGuoYun,
  Pan123,
  NASWebDAV,
  SynologyNAS,
  QNAPNAS,
};

// The channel implementations; several origins share one (all WebDAV-like
// services build a WebDAV channel).
enum class SyncChannelKind {
  official,
  aliOss,
  aliyunDrive,
  baiduPan,
  appleCloud,
  tencentCos,
  amazonS3,
  cloudflareR2,
  harbinexHxs,
  azureBlob,
  googleCloudStorage,
  googleDrive,
  oneDrive,
  dropbox,
  webDav,
};

// The members in the order getCustomChannel tests them.
const std::vector<SyncOriginEnum>& syncOriginMembers();
// The origin text a channel entry stores ("1", "s3"... see the table in channels.cpp).
std::string syncOriginValue(SyncOriginEnum member);
// The further texts accepted for the member ("alioss" for "1", ...).
std::vector<std::string> syncOriginAliases(SyncOriginEnum member);
// "SyncOriginEnum." followed by the member's name.
std::string toString(SyncOriginEnum member);
SyncChannelKind syncOriginChannelKind(SyncOriginEnum member);
// The drive channels' provider label ("webdav", "google_drive", ...), if any.
std::optional<std::string> syncOriginProviderLabel(SyncOriginEnum member);
// The WebDAV preset the configuration gains ("jianguoyun", "123pan"), if any.
std::optional<std::string> syncOriginPreset(SyncOriginEnum member);
// The class name of the kind's channel ("AmazonS3Channel", ...).
std::string channelKindName(SyncChannelKind kind);

// What a builder gets: the configuration (already decrypted, and with the
// WebDAV preset added), the origin text as stored, the account id, and the
// matched member with its provider label (no member for the own service and
// for extra origins).
struct ChannelBuildArgs {
  Json config;
  std::string origin;
  std::string accountId;
  std::optional<SyncOriginEnum> member;
  std::optional<std::string> providerLabel;
};

// Builds one channel. Building never fails and checks no configuration key:
// an incomplete configuration fails when an operation builds its client.
using ChannelBuilder = std::function<std::shared_ptr<BaseChannel>(const ChannelBuildArgs&)>;

// Registers the builder of a channel kind, replacing any earlier one, and
// returns the earlier one (empty when none). An empty builder unregisters.
// A kind without a builder resolves to "sync_channel_notFound" (the own
// service too).
ChannelBuilder registerChannelBuilder(SyncChannelKind kind, ChannelBuilder builder);
// Registers a builder for an origin text outside SyncOriginEnum, matched
// exactly and after every member (test doubles use it). Returns the earlier
// one; an empty builder unregisters.
ChannelBuilder registerExtraOrigin(std::string origin, ChannelBuilder builder);

// True when `origin` is the member's origin text or one of `aliases`; exact
// comparison (case and spaces count).
bool _matchOrigin(const std::string& origin, SyncOriginEnum member, const std::vector<std::string>& aliases = {});

// The factory: the first member whose origin text or alias is `origin`
// builds its channel, which keeps the origin text as given. No match (or no
// builder for the member's kind yet) raises AppException
// "sync_channel_notFound".
std::shared_ptr<BaseChannel> getCustomChannel(Json config, std::string origin, std::string accountId);

// A new map with the same keys in the same order, each text value passed
// through decrypt(value, secret) (a text that is no ciphertext stays as it
// is), other values kept. Throws std::invalid_argument when `config` is not
// a map.
Json decodeSyncConfig(const Json& config, const std::string& secret);

// One resolution of the account's target.
struct ResolvedChannel {
  std::shared_ptr<BaseChannel> channel;
  // The id the cached manifest is named after ("0" for the own service).
  std::string targetChannelId;
  std::string accountId;
  // The account's info.secret, when it is a text.
  std::optional<std::string> secret;
};

class SyncServerChannelService {
 public:
  // `channelId` null means the account's own choice (sync.channel_id).
  explicit SyncServerChannelService(std::optional<std::string> channelId = std::nullopt);

  const std::optional<std::string>& channelId() const { return channelId_; }

  // The current account's record data, or nothing.
  Task<std::optional<Json>> getCurUser();
  // "0" for the own service, else the chosen id as text. Fails like getChannel.
  Task<std::string> getTargetChannelId();
  // A channel built anew for the account's target. Fails with "user_notFound",
  // "sync_channel_notConfigured", "sync_channel_config_notFound" or
  // "sync_channel_notFound".
  Task<std::shared_ptr<BaseChannel>> getChannel();
  // getChannel with what it resolved from the record, read once.
  Task<ResolvedChannel> resolveChannel();
  // The connection test of a configuration that is not stored (used as
  // given, not decrypted): true, or "sync_origin_test_err" with {origin, path}.
  Task<bool> pingCustomChannel(Json config, std::string origin);

 private:
  std::optional<std::string> channelId_;
};

}  // namespace vellari
