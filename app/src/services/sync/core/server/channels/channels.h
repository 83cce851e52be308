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

// The members in the order getCustomChannel tests them.
const std::vector<SyncOriginEnum>& syncOriginMembers();
// The origin text a channel entry stores ("1", "s3"... see the table in channels.cpp).
std::string syncOriginValue(SyncOriginEnum member);
// The further texts accepted for the member ("alioss" for "1", ...).
std::vector<std::string> syncOriginAliases(SyncOriginEnum member);
// "SyncOriginEnum." followed by the member's name.
std::string toString(SyncOriginEnum member);
// The member whose origin text or alias is `origin` (exact comparison), if any.
std::optional<SyncOriginEnum> syncOriginOf(const std::string& origin);

// What a builder gets: the configuration (already decrypted, as stored), the
// origin text as stored, the account id, the matched member (none for the
// own service and for origins outside SyncOriginEnum) and the label of the
// kind's row.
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

// One channel implementation as its provider folder registers it. Several
// origins may share a kind (every WebDAV-like service builds a WebDAV
// channel); what sets them apart (a WebDAV preset) is the builder's to choose
// from the origin it is given.
struct ChannelKindRow {
  // The class name of the channel ("AmazonS3Channel", "WebDAVChannel").
  std::string kind;
  // The provider's label ("webdav", "s3", ...), handed to the builder.
  std::optional<std::string> label;
  // The origins that build this kind: the origin text of a SyncOriginEnum
  // member (its aliases come with it), or a text of the provider's own,
  // matched exactly after every member.
  std::vector<std::string> origins;
  ChannelBuilder builder;
};

// The kind of the own sync service (channel id "0"); it serves no origin.
inline constexpr const char* kOfficialChannelKind = "OfficialChannel";
inline constexpr const char* kAppleCloudChannelKind = "AppleCloudChannel";

// Adds a kind to the registry. Throws std::logic_error when the kind is
// registered already, when the row has no kind or no builder, or when one of
// its origins is served by another kind (or named twice). The own service
// and iCloud are registered through this call too, before anything else.
void registerChannelKind(ChannelKindRow row);
// Removes a kind and gives back its row (nothing when it was not
// registered); test stand-ins put a kind back this way.
std::optional<ChannelKindRow> unregisterChannelKind(const std::string& kind);
// The registered row of a kind, if any.
std::optional<ChannelKindRow> channelKindRow(const std::string& kind);
// The registered kinds, in registration order.
std::vector<std::string> registeredChannelKinds();

// Registers a builder for an origin text outside SyncOriginEnum, matched
// exactly and after every member and every row's own origins (test doubles
// use it). Returns the earlier one; an empty builder unregisters.
ChannelBuilder registerExtraOrigin(std::string origin, ChannelBuilder builder);

// True when `origin` is the member's origin text or one of `aliases`; exact
// comparison (case and spaces count).
bool _matchOrigin(const std::string& origin, SyncOriginEnum member, const std::vector<std::string>& aliases = {});

// The factory: the first member whose origin text or alias is `origin`
// builds the channel of the kind that serves it, which keeps the origin text
// as given. No match (or no kind registered for the member in this build)
// raises AppException "sync_channel_notFound".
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
