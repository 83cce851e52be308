#include "services/sync/core/server/channels/channels.h"

#include "services/database/user.h"
#include "services/pathservice/remote/remote.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "services/sync/core/server/channels/icloud.h"
#include "services/sync/core/server/channels/official.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/utils.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vellari {

namespace {

struct OriginInfo {
  SyncOriginEnum member;
  const char* name;
  const char* value;
  std::vector<std::string> aliases;
  SyncChannelKind kind;
  const char* providerLabel;  // nullptr: none
  const char* preset;         // nullptr: none
};

// In the order getCustomChannel tests them.
const std::vector<OriginInfo>& origins() {
  using E = SyncOriginEnum;
  using K = SyncChannelKind;
  static const std::vector<OriginInfo> table = {
      {E::AliYunOSS, "AliYunOSS", "1", {"alioss"}, K::aliOss, nullptr, nullptr},
      {E::AliYunPan, "AliYunPan", "2", {"aliyun_drive"}, K::aliyunDrive, "aliyun_drive", nullptr},
      {E::BaiduYunPan, "BaiduYunPan", "3", {"baidu_pan"}, K::baiduPan, "baidu_pan", nullptr},
      {E::AppleCloud, "AppleCloud", "4", {}, K::appleCloud, nullptr, nullptr},
      {E::TencentCOS, "TencentCOS", "5", {"cos"}, K::tencentCos, nullptr, nullptr},
      {E::AWSS3, "AWSS3", "6", {"s3"}, K::amazonS3, nullptr, nullptr},
      {E::MinIOS3, "MinIOS3", "minio_s3", {}, K::amazonS3, nullptr, nullptr},
      {E::CloudflareR2, "CloudflareR2", "7", {"r2"}, K::cloudflareR2, nullptr, nullptr},
      {E::HarbinexHXS, "HarbinexHXS", "8", {"hxs"}, K::harbinexHxs, nullptr, nullptr},
      {E::AzureBlob, "AzureBlob", "9", {"azure_blob"}, K::azureBlob, nullptr, nullptr},
      {E::GoogleCloudStorage, "GoogleCloudStorage", "10", {"gcs"}, K::googleCloudStorage, nullptr, nullptr},
      {E::GoogleDrive, "GoogleDrive", "google_drive", {}, K::googleDrive, "google_drive", nullptr},
      {E::OneDrive, "OneDrive", "onedrive", {}, K::oneDrive, "onedrive", nullptr},
      {E::Dropbox, "Dropbox", "dropbox", {}, K::dropbox, "dropbox", nullptr},
      {E::WebDAV, "WebDAV", "webdav", {}, K::webDav, "webdav", nullptr},
      {E::Pan115, "Pan115", "115_pan", {}, K::webDav, "webdav", nullptr},
      {E::GuangyaPan, "GuangyaPan", "guangya_pan", {}, K::webDav, "webdav", nullptr},
      {E::JianGuoYun, "JianGuoYun", "jianguoyun", {}, K::webDav, "webdav", "jianguoyun"},
      {E::Pan123, "Pan123", "123_pan", {}, K::webDav, "webdav", "123pan"},
      {E::NASWebDAV, "NASWebDAV", "nas_webdav", {}, K::webDav, "webdav", nullptr},
      {E::SynologyNAS, "SynologyNAS", "synology_nas", {}, K::webDav, "webdav", nullptr},
      {E::QNAPNAS, "QNAPNAS", "qnap_nas", {}, K::webDav, "webdav", nullptr},
  };
  return table;
}

const OriginInfo& info(SyncOriginEnum member) {
  for (const auto& o : origins())
    if (o.member == member) return o;
  throw std::logic_error("unknown SyncOriginEnum member");
}

// Builders are registered from start-up (and tests) and read on the app loop.
struct Registry {
  std::mutex mu;
  std::map<SyncChannelKind, ChannelBuilder> kinds;
  std::vector<std::pair<std::string, ChannelBuilder>> extras;
};
// The sync engine's own two channels are built in; the providers' channels
// are registered at start-up (and by tests).
Registry& registry() {
  static Registry* r = [] {
    auto* fresh = new Registry();
    fresh->kinds.emplace(SyncChannelKind::official, [](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
      return std::make_shared<OfficialChannel>(args.accountId);
    });
    fresh->kinds.emplace(SyncChannelKind::appleCloud, [](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
      return std::make_shared<AppleCloudChannel>(args.accountId, args.config, args.origin);
    });
    return fresh;
  }();
  return *r;
}

ChannelBuilder builderFor(SyncChannelKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.kinds.find(kind);
  return it == r.kinds.end() ? ChannelBuilder() : it->second;
}

ChannelBuilder extraBuilderFor(const std::string& origin) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [o, b] : r.extras)
    if (o == origin) return b;
  return {};
}

[[noreturn]] void notAvailable(SyncChannelKind kind) {
  throw AppException("sync_channel_notFound", channelKindName(kind) + " is not available in this build");
}

// A member of a map that may be absent: null when `map` is null or lacks it;
// a type error when `map` is something other than a map.
const Json& member(const Json& map, const char* key) {
  static const Json null;
  if (map.is_null()) return null;
  if (!map.is_object()) throw std::invalid_argument(std::string("expected a map holding \"") + key + "\"");
  auto it = map.find(key);
  return it == map.end() ? null : *it;
}

const std::string& requireText(const Json& value, const char* what) {
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " is not a text");
  return value.get_ref<const std::string&>();
}

// Steps shared by getTargetChannelId and the resolution.
struct ChosenId {
  Json user;
  Json id;
  bool official = false;
};

ChosenId chooseId(const std::optional<Json>& user, const std::optional<std::string>& channelId) {
  if (!user) throw AppException("user_notFound");
  ChosenId out;
  out.user = *user;
  const Json& sync = member(out.user, "sync");
  out.id = channelId ? Json(*channelId) : member(sync, "channel_id");
  if (out.id.is_null()) throw AppException("sync_channel_notConfigured");
  // Equality of value and kind: a number 0 is not the own service.
  out.official = out.id == Json("0") || (!channelId && member(sync, "channel_origin") == Json("0"));
  return out;
}

std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Other failures of reading the record become "sync_channel_config_notFound".
[[noreturn]] void rethrowAsConfigError(std::exception_ptr error, const std::optional<std::string>& channelId) {
  try {
    std::rethrow_exception(error);
  } catch (const AppException&) {
    throw;
  } catch (...) {
    Json data = Json::object();
    data["channelId"] = channelId ? Json(*channelId) : Json();
    data["cause"] = safeErrorText(error);
    throw AppException("sync_channel_config_notFound", std::nullopt, data);
  }
}

}  // namespace

const std::vector<SyncOriginEnum>& syncOriginMembers() {
  static const std::vector<SyncOriginEnum> members = [] {
    std::vector<SyncOriginEnum> m;
    for (const auto& o : origins()) m.push_back(o.member);
    return m;
  }();
  return members;
}

std::string syncOriginValue(SyncOriginEnum m) { return info(m).value; }
std::vector<std::string> syncOriginAliases(SyncOriginEnum m) { return info(m).aliases; }
std::string toString(SyncOriginEnum m) { return std::string("SyncOriginEnum.") + info(m).name; }
SyncChannelKind syncOriginChannelKind(SyncOriginEnum m) { return info(m).kind; }
std::optional<std::string> syncOriginProviderLabel(SyncOriginEnum m) {
  const char* p = info(m).providerLabel;
  return p ? std::optional<std::string>(p) : std::nullopt;
}
std::optional<std::string> syncOriginPreset(SyncOriginEnum m) {
  const char* p = info(m).preset;
  return p ? std::optional<std::string>(p) : std::nullopt;
}

std::string channelKindName(SyncChannelKind kind) {
  switch (kind) {
    case SyncChannelKind::official: return "OfficialChannel";
    case SyncChannelKind::aliOss: return "AliOSSChannel";
    case SyncChannelKind::aliyunDrive: return "AliyunDriveChannel";
    case SyncChannelKind::baiduPan: return "BaiduPanChannel";
    case SyncChannelKind::appleCloud: return "AppleCloudChannel";
    case SyncChannelKind::tencentCos: return "TencentCOSChannel";
    case SyncChannelKind::amazonS3: return "AmazonS3Channel";
    case SyncChannelKind::cloudflareR2: return "CloudflareR2Channel";
    case SyncChannelKind::harbinexHxs: return "HarbinexHXSChannel";
    case SyncChannelKind::azureBlob: return "AzureBlobChannel";
    case SyncChannelKind::googleCloudStorage: return "GoogleCloudStorageChannel";
    case SyncChannelKind::googleDrive: return "GoogleDriveChannel";
    case SyncChannelKind::oneDrive: return "OneDriveChannel";
    case SyncChannelKind::dropbox: return "DropboxChannel";
    case SyncChannelKind::webDav: return "WebDAVChannel";
  }
  return "UnknownChannel";
}

ChannelBuilder registerChannelBuilder(SyncChannelKind kind, ChannelBuilder builder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ChannelBuilder previous;
  auto it = r.kinds.find(kind);
  if (it != r.kinds.end()) {
    previous = std::move(it->second);
    r.kinds.erase(it);
  }
  if (builder) r.kinds.emplace(kind, std::move(builder));
  return previous;
}

ChannelBuilder registerExtraOrigin(std::string origin, ChannelBuilder builder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ChannelBuilder previous;
  for (auto it = r.extras.begin(); it != r.extras.end(); ++it) {
    if (it->first == origin) {
      previous = std::move(it->second);
      r.extras.erase(it);
      break;
    }
  }
  if (builder) r.extras.emplace_back(std::move(origin), std::move(builder));
  return previous;
}

bool _matchOrigin(const std::string& origin, SyncOriginEnum m, const std::vector<std::string>& aliases) {
  if (origin == info(m).value) return true;
  for (const auto& a : aliases)
    if (origin == a) return true;
  return false;
}

std::shared_ptr<BaseChannel> getCustomChannel(Json config, std::string origin, std::string accountId) {
  for (const auto& o : origins()) {
    if (!_matchOrigin(origin, o.member, o.aliases)) continue;
    ChannelBuilder builder = builderFor(o.kind);
    if (!builder) notAvailable(o.kind);
    ChannelBuildArgs args;
    // The preset goes into a copy: the account record keeps its own config.
    args.config = std::move(config);
    if (o.preset) {
      if (!args.config.is_object()) args.config = Json::object();
      args.config["preset"] = o.preset;
    }
    args.origin = std::move(origin);
    args.accountId = std::move(accountId);
    args.member = o.member;
    if (o.providerLabel) args.providerLabel = o.providerLabel;
    std::shared_ptr<BaseChannel> channel = builder(args);
    if (!channel) notAvailable(o.kind);
    return channel;
  }
  if (ChannelBuilder extra = extraBuilderFor(origin)) {
    ChannelBuildArgs args;
    args.config = std::move(config);
    args.origin = std::move(origin);
    args.accountId = std::move(accountId);
    std::shared_ptr<BaseChannel> channel = extra(args);
    if (channel) return channel;
  }
  throw AppException("sync_channel_notFound");
}

Json decodeSyncConfig(const Json& config, const std::string& secret) {
  if (!config.is_object()) throw std::invalid_argument("the channel configuration is not a map");
  Json out = Json::object();
  for (auto it = config.begin(); it != config.end(); ++it)
    out[it.key()] = it->is_string() ? Json(decrypt(it->get<std::string>(), secret)) : *it;
  return out;
}

SyncServerChannelService::SyncServerChannelService(std::optional<std::string> channelId)
    : channelId_(std::move(channelId)) {}

Task<std::optional<Json>> SyncServerChannelService::getCurUser() {
  std::vector<Json> users = co_await queryUsersDB();
  std::string uid = co_await getCurrentUid();
  for (auto& user : users) {
    if (user.is_object() && user.contains("account_id") && user["account_id"] == Json(uid))
      co_return std::optional<Json>(std::move(user));
  }
  co_return std::nullopt;
}

Task<std::string> SyncServerChannelService::getTargetChannelId() {
  std::optional<Json> user = co_await getCurUser();
  std::exception_ptr failure;
  std::string out;
  try {
    ChosenId chosen = chooseId(user, channelId_);
    out = chosen.official ? std::string("0") : idText(chosen.id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrowAsConfigError(failure, channelId_);
  co_return out;
}

Task<std::shared_ptr<BaseChannel>> SyncServerChannelService::getChannel() {
  ResolvedChannel resolved = co_await resolveChannel();
  co_return resolved.channel;
}

Task<ResolvedChannel> SyncServerChannelService::resolveChannel() {
  std::exception_ptr failure;
  ResolvedChannel out;
  try {
    std::optional<Json> user = co_await getCurUser();
    ChosenId chosen = chooseId(user, channelId_);
    std::string accountId = requireText(member(chosen.user, "account_id"), "account_id");
    const Json& secret = member(member(chosen.user, "info"), "secret");
    if (secret.is_string()) out.secret = secret.get<std::string>();
    out.accountId = accountId;
    if (chosen.official) {
      out.targetChannelId = "0";
      ChannelBuilder builder = builderFor(SyncChannelKind::official);
      if (!builder) notAvailable(SyncChannelKind::official);
      ChannelBuildArgs args;
      args.config = Json::object();
      args.origin = "0";
      args.accountId = out.accountId;
      out.channel = builder(args);
      if (!out.channel) notAvailable(SyncChannelKind::official);
    } else {
      out.targetChannelId = idText(chosen.id);
      const Json& entries = member(member(chosen.user, "config"), "sync_channels");
      if (!entries.is_array()) throw std::invalid_argument("config.sync_channels is not a list");
      const Json* entry = nullptr;
      for (const auto& e : entries) {
        if (member(e, "id") == chosen.id) {
          entry = &e;
          break;
        }
      }
      if (!entry) throw AppException("sync_channel_config_notFound");
      const std::string& origin = requireText(member(*entry, "origin"), "the channel's origin");
      Json config = decodeSyncConfig(member(*entry, "config"), requireText(secret, "info.secret"));
      out.channel = getCustomChannel(std::move(config), origin, out.accountId);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    loger().error("sync get channel failed channelId=" + channelId_.value_or(""), failure);
    rethrowAsConfigError(failure, channelId_);
  }
  co_return out;
}

Task<bool> SyncServerChannelService::pingCustomChannel(Json config, std::string origin) {
  std::exception_ptr failure;
  try {
    std::optional<Json> user = co_await getCurUser();
    if (!user) throw AppException("user_notFound");
    std::string accountId = requireText(member(*user, "account_id"), "account_id");
    std::shared_ptr<BaseChannel> channel = getCustomChannel(std::move(config), origin, accountId);
    std::string path = RemotePathService::getPingPath(accountId);
    bool ok = co_await channel->ping(path);
    if (!ok) {
      Json data = Json::object();
      data["origin"] = origin;
      data["path"] = path;
      throw AppException(channel_errors::kOriginTest, std::nullopt, data);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    loger().error("sync ping custom channel failed origin=" + origin, failure);
    std::rethrow_exception(failure);
  }
  co_return true;
}

}  // namespace vellari
