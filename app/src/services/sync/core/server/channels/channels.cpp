/*
 * Turns the storage target named in an account record into a channel object. A process-wide
 * registry behind one mutex holds the rows that tell which origin texts each kind serves, and a
 * list of extra builders. resolveChannel reads the record, picks the channel id, decrypts the
 * matching entry's configuration and hands it to getCustomChannel, which tries the member table,
 * then the rows' own texts, then the extras. A kind has to be registered before a channel of it is
 * asked for. Lookups copy the row or builder out of the lock, so builders run with the mutex free.
 */
#include "services/sync/core/server/channels/channels.h"

#include "runtime/attempt.h"
#include "services/database/user.h"
#include "services/pathservice/remote/remote.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "services/sync/core/server/channels/icloud.h"
#include "services/sync/core/server/channels/official.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/utils.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace vellari {

namespace {

struct OriginInfo {
  SyncOriginEnum member;
  const char* name;
  const char* value;
  std::vector<std::string> aliases;
};

// The origin texts are stored in account records: they never change. Which
// channel a member builds is said by the provider that serves it
// (ChannelKindRow). In the order getCustomChannel tests them.
const std::vector<OriginInfo>& origins() {
  using E = SyncOriginEnum;
  // The first match wins, so a text has to stay unique over all values and aliases: "s3" listed
  // under MinIOS3 as well would still resolve to AWSS3, which stands earlier.
  static const std::vector<OriginInfo> table = {
      {E::AliYunOSS, "AliYunOSS", "1", {"alioss"}},
      {E::AliYunPan, "AliYunPan", "2", {"aliyun_drive"}},
      {E::BaiduYunPan, "BaiduYunPan", "3", {"baidu_pan"}},
      {E::AppleCloud, "AppleCloud", "4", {}},
      {E::TencentCOS, "TencentCOS", "5", {"cos"}},
      {E::AWSS3, "AWSS3", "6", {"s3"}},
      {E::MinIOS3, "MinIOS3", "minio_s3", {}},
      {E::CloudflareR2, "CloudflareR2", "7", {"r2"}},
      {E::HarbinexHXS, "HarbinexHXS", "8", {"hxs"}},
      {E::AzureBlob, "AzureBlob", "9", {"azure_blob"}},
      {E::GoogleCloudStorage, "GoogleCloudStorage", "10", {"gcs"}},
      {E::GoogleDrive, "GoogleDrive", "google_drive", {}},
      {E::OneDrive, "OneDrive", "onedrive", {}},
      {E::Dropbox, "Dropbox", "dropbox", {}},
      {E::WebDAV, "WebDAV", "webdav", {}},
      {E::Pan115, "Pan115", "115_pan", {}},
      {E::GuangyaPan, "GuangyaPan", "guangya_pan", {}},
      {E::JianGuoYun, "JianGuoYun", "jianguoyun", {}},
      {E::Pan123, "Pan123", "123_pan", {}},
      {E::NASWebDAV, "NASWebDAV", "nas_webdav", {}},
      {E::SynologyNAS, "SynologyNAS", "synology_nas", {}},
      {E::QNAPNAS, "QNAPNAS", "qnap_nas", {}},
  };
  return table;
}

// A new enumerator needs an entry in origins(), or syncOriginValue, syncOriginAliases and toString
// throw for it.
const OriginInfo& info(SyncOriginEnum member) {
  for (const auto& o : origins())
    if (o.member == member) return o;
  throw std::logic_error("unknown SyncOriginEnum member");
}

// What one registered row serves, normalised: members, and the row's own
// origin texts.
struct Served {
  std::vector<SyncOriginEnum> members;
  std::vector<std::string> own;
};

// Aliases collapse to their member here, so a row naming both "6" and "s3" yields AWSS3 twice and
// is refused.
Served servedBy(const ChannelKindRow& row) {
  Served out;
  for (const auto& text : row.origins) {
    if (auto m = syncOriginOf(text)) {
      if (std::find(out.members.begin(), out.members.end(), *m) != out.members.end())
        throw std::logic_error(row.kind + " names " + toString(*m) + " twice");
      out.members.push_back(*m);
    } else {
      // "0" stands for the own service, which resolveChannel picks by id, so no row may claim it
      // as an origin.
      if (text.empty() || text == "0") throw std::logic_error(row.kind + " names the origin \"" + text + "\"");
      if (std::find(out.own.begin(), out.own.end(), text) != out.own.end())
        throw std::logic_error(row.kind + " names the origin \"" + text + "\" twice");
      out.own.push_back(text);
    }
  }
  return out;
}

struct RegisteredKind {
  ChannelKindRow row;
  Served served;
};

// Rows are registered from start-up (and tests) and read on the app loop.
struct Registry {
  std::mutex mu;
  std::vector<RegisteredKind> kinds;
  std::vector<std::pair<std::string, ChannelBuilder>> extras;
};

// The caller holds r.mu, except while registry() fills an object that nothing else can reach yet.
// The checks all run before the push at the end, so a throw leaves the registry as it was.
void addKindLocked(Registry& r, ChannelKindRow row) {
  if (row.kind.empty()) throw std::logic_error("a channel kind without a name");
  if (!row.builder) throw std::logic_error(row.kind + " has no builder");
  Served served = servedBy(row);
  for (const auto& k : r.kinds) {
    if (k.row.kind == row.kind) throw std::logic_error(row.kind + " is registered already");
    // No member or own text may have two kinds; kindServing relies on this when it returns the
    // first hit.
    for (auto m : served.members)
      if (std::find(k.served.members.begin(), k.served.members.end(), m) != k.served.members.end())
        throw std::logic_error(toString(m) + " is served by " + k.row.kind + " already");
    for (const auto& o : served.own)
      if (std::find(k.served.own.begin(), k.served.own.end(), o) != k.served.own.end())
        throw std::logic_error("the origin \"" + o + "\" is served by " + k.row.kind + " already");
  }
  r.kinds.push_back({std::move(row), std::move(served)});
}

// The sync engine's own two channels register first, through the same call
// as every provider.
ChannelKindRow officialKindRow() {
  // The row lists no origins, so kindServing cannot find it; resolveChannel fetches it by its kind
  // name instead.
  ChannelKindRow row;
  row.kind = kOfficialChannelKind;
  row.builder = [](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    return std::make_shared<OfficialChannel>(args.accountId);
  };
  return row;
}

ChannelKindRow appleCloudKindRow() {
  ChannelKindRow row;
  row.kind = kAppleCloudChannelKind;
  row.origins = {"4"};
  row.builder = [](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    return std::make_shared<AppleCloudChannel>(args.accountId, args.config, args.origin);
  };
  return row;
}

Registry& registry() {
  // These two rows go straight to addKindLocked, because registerChannelKind would enter
  // registry() again while this static is still being initialised. The object is never deleted, so
  // it stays usable while other statics are torn down at exit.
  static Registry* r = [] {
    auto* fresh = new Registry();
    addKindLocked(*fresh, officialKindRow());
    addKindLocked(*fresh, appleCloudKindRow());
    return fresh;
  }();
  return *r;
}

// The kind serving a member or an own origin text, copied out of the lock.
std::optional<ChannelKindRow> kindServing(std::optional<SyncOriginEnum> member, const std::string& origin) {
  // With a member given, `origin` is ignored; without one, only the rows' own texts are compared.
  // Returning a copy lets a builder use the registry later without locking the mutex a second
  // time.
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& k : r.kinds) {
    const bool serves = member ? std::find(k.served.members.begin(), k.served.members.end(), *member) !=
                                     k.served.members.end()
                               : std::find(k.served.own.begin(), k.served.own.end(), origin) != k.served.own.end();
    if (serves) return k.row;
  }
  return std::nullopt;
}

ChannelBuilder extraBuilderFor(const std::string& origin) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [o, b] : r.extras)
    if (o == origin) return b;
  return {};
}

[[noreturn]] void notAvailable(const std::string& what) {
  throw AppException("sync_channel_notFound", what + " is not available in this build");
}

std::shared_ptr<BaseChannel> buildKind(const ChannelKindRow& row, Json config, std::string origin,
                                       std::string accountId, std::optional<SyncOriginEnum> member) {
  ChannelBuildArgs args;
  args.config = std::move(config);
  args.origin = std::move(origin);
  args.accountId = std::move(accountId);
  args.member = member;
  args.providerLabel = row.label;
  std::shared_ptr<BaseChannel> channel = row.builder(args);
  // A builder may return null; turning that into an exception here spares the callers a test of
  // the pointer.
  if (!channel) notAvailable(row.kind);
  return channel;
}

// A member of a map that may be absent: null when `map` is null or lacks it;
// a type error when `map` is something other than a map.
const Json& member(const Json& map, const char* key) {
  // The result refers into `map` or to one shared null, so it is valid only while the map lives.
  // Letting null through allows chained calls: member(member(user, "info"), "secret") gives null
  // when "info" is absent.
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
  // A copy of the record data. resolveChannel keeps references into it, so it has to live until
  // the channel is built.
  Json user;
  Json id;
  bool official = false;
};

// An explicit channelId replaces the record's sync.channel_id and also switches off the
// channel_origin test. With {"channel_id": "a1", "channel_origin": "0"} the account's own choice
// is official, while an explicit "a1" is not and goes on to the entry list. A missing id is
// refused first, even when channel_origin is "0".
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

// dump() would put quotes round a text, so only other kinds go through it: the number 7 becomes
// "7".
std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Other failures of reading the record become "sync_channel_config_notFound".
[[noreturn]] void rethrowAsConfigError(std::exception_ptr error, const std::optional<std::string>& channelId) {
  // An AppException passes unchanged, which keeps "user_notFound" distinct. Anything else, such as
  // the std::invalid_argument of member or requireText, survives only as the "cause" text.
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
std::optional<SyncOriginEnum> syncOriginOf(const std::string& origin) {
  for (const auto& o : origins())
    if (_matchOrigin(origin, o.member, o.aliases)) return o.member;
  return std::nullopt;
}

void registerChannelKind(ChannelKindRow row) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  addKindLocked(r, std::move(row));
}

std::optional<ChannelKindRow> unregisterChannelKind(const std::string& kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto it = r.kinds.begin(); it != r.kinds.end(); ++it) {
    if (it->row.kind != kind) continue;
    // The row is moved out before erase destroys its place; `served` can go, since addKindLocked
    // works it out again. A kind put back lands at the end of the list, which does not affect
    // lookups because no two kinds share an origin.
    ChannelKindRow row = std::move(it->row);
    r.kinds.erase(it);
    return row;
  }
  return std::nullopt;
}

std::optional<ChannelKindRow> channelKindRow(const std::string& kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& k : r.kinds)
    if (k.row.kind == kind) return k.row;
  return std::nullopt;
}

std::vector<std::string> registeredChannelKinds() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& k : r.kinds) out.push_back(k.row.kind);
  return out;
}

// The old entry is taken out first, so an origin has at most one builder. Passing the returned
// builder back restores the earlier state, as an empty one removes the entry.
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

// For "s3" the walk stops at AWSS3, the kind serving that member is built, and the channel
// receives "s3", not "6".
std::shared_ptr<BaseChannel> getCustomChannel(Json config, std::string origin, std::string accountId) {
  for (const auto& o : origins()) {
    if (!_matchOrigin(origin, o.member, o.aliases)) continue;
    std::optional<ChannelKindRow> row = kindServing(o.member, origin);
    // A matched member without a kind ends the search here; an extra builder registered for the
    // same text is not tried.
    if (!row) notAvailable(toString(o.member));
    return buildKind(*row, std::move(config), std::move(origin), std::move(accountId), o.member);
  }
  if (std::optional<ChannelKindRow> row = kindServing(std::nullopt, origin))
    return buildKind(*row, std::move(config), std::move(origin), std::move(accountId), std::nullopt);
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

// Only texts directly in the map are decrypted. A text inside a nested map or list stays as
// stored, and a number such as 443 is copied.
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
    // The contains test has to come before the [] access, which would add a null entry to a record
    // without the key. An account_id stored as a number does not equal the uid, which is a text.
    if (user.is_object() && user.contains("account_id") && user["account_id"] == Json(uid))
      co_return std::optional<Json>(std::move(user));
  }
  co_return std::nullopt;
}

// Works from the record alone and builds no channel. The id is not looked up in
// config.sync_channels, so one without an entry is still returned.
Task<std::string> SyncServerChannelService::getTargetChannelId() {
  std::optional<Json> user = co_await getCurUser();
  std::string out;
  try {
    ChosenId chosen = chooseId(user, channelId_);
    out = chosen.official ? std::string("0") : idText(chosen.id);
  } catch (...) {
    rethrowAsConfigError(std::current_exception(), channelId_);
  }
  co_return out;
}

Task<std::shared_ptr<BaseChannel>> SyncServerChannelService::getChannel() {
  ResolvedChannel resolved = co_await resolveChannel();
  co_return resolved.channel;
}

Task<ResolvedChannel> SyncServerChannelService::resolveChannel() {
  // Capturing by reference holds because the lambda is awaited in this same frame. Its failure is
  // kept in `resolved`, so that one place logs and maps it.
  auto steps = [&]() -> Task<ResolvedChannel> {
    ResolvedChannel out;
    std::optional<Json> user = co_await getCurUser();
    ChosenId chosen = chooseId(user, channelId_);
    std::string accountId = requireText(member(chosen.user, "account_id"), "account_id");
    // A missing secret is accepted at this point, since only the branch for a stored entry needs
    // it and checks it with requireText.
    const Json& secret = member(member(chosen.user, "info"), "secret");
    if (secret.is_string()) out.secret = secret.get<std::string>();
    out.accountId = accountId;
    if (chosen.official) {
      out.targetChannelId = "0";
      std::optional<ChannelKindRow> row = channelKindRow(kOfficialChannelKind);
      if (!row) notAvailable(kOfficialChannelKind);
      out.channel = buildKind(*row, Json::object(), "0", out.accountId, std::nullopt);
    } else {
      out.targetChannelId = idText(chosen.id);
      const Json& entries = member(member(chosen.user, "config"), "sync_channels");
      if (!entries.is_array()) throw std::invalid_argument("config.sync_channels is not a list");
      const Json* entry = nullptr;
      for (const auto& e : entries) {
        // Ids compare by value and kind: an entry with the number 7 is not found by the channelId
        // "7". With duplicate ids the first entry wins.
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
    co_return out;
  };
  Attempt<ResolvedChannel> resolved = co_await attempt(steps);
  if (resolved.ok()) co_return std::move(resolved).value();
  loger().error("sync get channel failed channelId=" + channelId_.value_or(""), resolved.error());
  rethrowAsConfigError(resolved.error(), channelId_);
}

// Builds the channel and runs its ping on a path made from the account id. A false result becomes
// kOriginTest; other failures, such as "user_notFound" or "sync_channel_notFound", are logged and
// rethrown without the mapping that resolveChannel applies.
Task<bool> SyncServerChannelService::pingCustomChannel(Json config, std::string origin) {
  auto steps = [&]() -> Task<void> {
    std::optional<Json> user = co_await getCurUser();
    if (!user) throw AppException("user_notFound");
    std::string accountId = requireText(member(*user, "account_id"), "account_id");
    // `config` can be moved because the steps run once; `origin` is copied, as the error data and
    // the log line still need it.
    std::shared_ptr<BaseChannel> channel = getCustomChannel(std::move(config), origin, accountId);
    std::string path = RemotePathService::getPingPath(accountId);
    bool ok = co_await channel->ping(path);
    if (!ok) {
      Json data = Json::object();
      data["origin"] = origin;
      data["path"] = path;
      throw AppException(channel_errors::kOriginTest, std::nullopt, data);
    }
  };
  Attempt<void> pinged = co_await attempt(steps);
  if (pinged.ok()) co_return true;
  loger().error("sync ping custom channel failed origin=" + origin, pinged.error());
  pinged.rethrow();
}

}  // namespace vellari
