/*
 * Moves one account's sync records, page assets and manifest between the app and a storage
 * channel, sealing or masking what it sends except the manifest. A call takes the current uid,
 * builds a path and passes boundChannel, which fixes the target on first use and stops the run if
 * it changes later. JSON reads then go through _getPlainFile and _parsePlainJson, and writes
 * through _saveEncryptedText. Both sides share held_, a map from path to the digest of the plain
 * text last known on the target, which lets an unchanged record skip its upload. Failures are
 * given a sync code by _throwSyncServerException.
 */
#include "services/sync/core/server/server.h"

#include "models/mapper_exception.h"
#include "runtime/attempt.h"
#include "services/database/user.h"
#include "services/pathservice/local.h"
#include "services/pathservice/remote/remote.h"
#include "services/sync/core/server/asset_download.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "services/sync/core/utils/known_texts.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vellari {

namespace fs = std::filesystem;

namespace {

// The errors of malformed text or data: the envelope readers, the JSON
// decoder, the UTF-8 and manifest readers and the record decoders.
bool isFormatError(std::exception_ptr error, std::string& message) {
  // Rethrowing is how the stored exception's type is found. A SyncCipherError matches none of the
  // named handlers, so it returns false with `message` untouched, and the caller then picks a code
  // from the operation's name.
  try {
    std::rethrow_exception(error);
  } catch (const SyncFormatError& e) {
    message = e.what();
  } catch (const MapperException& e) {
    message = e.what();
  } catch (const Json::exception& e) {
    message = e.what();
  } catch (const std::invalid_argument& e) {
    message = e.what();
  } catch (...) {
    return false;
  }
  return true;
}

// With a start position of 0, rfind can match at the front alone, so the rest of the text is not
// searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A storage channel's content as bytes: nothing for a missing file, bytes as
// they are, a list of byte values copied; anything else is a payload error.
std::optional<Bytes> toBytes(ChannelFile file) {
  if (isMissingFile(file)) return std::nullopt;
  if (auto* bytes = std::get_if<Bytes>(&file)) return std::move(*bytes);
  const Json& json = std::get<Json>(file);
  if (json.is_binary()) return Bytes(json.get_binary().begin(), json.get_binary().end());
  if (json.is_array()) {
    Bytes out;
    out.reserve(json.size());
    bool ok = true;
    for (const auto& v : json) {
      // One bad element rejects the whole list: [1, 2, 255] becomes three bytes, while [1, 256] or
      // [1, -1] falls through to the payload error below.
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
        ok = false;
        break;
      }
      out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
    }
    if (ok) return out;
  }
  // _throwSyncServerException searches the message for "payload type" to choose
  // sync_remote_payload_err, so that wording has to stay.
  throw SyncFormatError("unexpected sync payload type: " + mapping::kindName(json));
}

// The error_code overloads keep a missing file or a directory from throwing; both give nullopt.
// The length serves error data, so lacking it must not stop an upload.
std::optional<std::int64_t> localFileLength(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// The bytes of the local file at `path` from `offset` on, at most `length`.
Bytes localFileRange(const UploadSource& source, std::uint64_t offset, std::uint64_t length) {
  // The source yields the masked bytes, so the result can be compared with what the target stores.
  // The buffer is capped at the file's size and then cut to what was read: for a source of 100
  // bytes, asking for 101 from offset 0 returns 100.
  UploadReader reader(source);
  Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, reader.size())));
  bytes.resize(reader.read(offset, bytes.data(), bytes.size()));
  return bytes;
}

// The MD5 of what the source sends, lower-case hex, read in pieces.
std::string fileMd5Hex(const UploadSource& source) {
  // A 64 KiB buffer keeps memory use flat whatever the file's size, and a read of 0 bytes ends the
  // loop. The digest covers the masked envelope, since that is what the target receives and
  // hashes.
  UploadReader reader(source);
  digest::Hasher hasher(digest::Algorithm::md5);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint64_t at = 0;;) {
    const std::size_t n = reader.read(at, buffer.data(), buffer.size());
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), n));
    at += n;
  }
  return hexEncode(hasher.finish());
}

// How much of each end of an uploaded file the check reads back.
constexpr std::uint64_t kCheckedEnd = 4096;

}  // namespace

// crypto_ gets a callback instead of a secret, so the secret is looked up when it is needed and
// follows the binding once there is one. The callback captures `this`, so the service must stay at
// its address while crypto_ can call it.
SyncServerService::SyncServerService(std::optional<std::string> channelId)
    : channelId_(channelId),
      channelService_(std::move(channelId)),
      crypto_([this]() -> Task<std::string> { co_return co_await secretForCrypto(); }) {}

SyncServerService::~SyncServerService() = default;

Task<std::string> SyncServerService::getUID() { co_return co_await getCurrentUid(); }

Task<std::shared_ptr<BaseChannel>> SyncServerService::getChannel() {
  co_return co_await channelService_.getChannel();
}

Task<std::string> SyncServerService::getTargetChannelId() {
  co_return co_await channelService_.getTargetChannelId();
}

Task<std::string> SyncServerService::secretForCrypto() {
  // The bound secret: the envelopes of one run all use the secret the run
  // started with (the binding check stops the run when it changes).
  if (binding_ && binding_->secret) co_return *binding_->secret;
  // Reached before a binding exists or when the bound secret is empty.
  co_return co_await queryUserSecretDB();
}

// Fixes the target through the side effect of boundChannel, whose returned channel is dropped
// here. When a binding exists already, the call just checks it. The empty path keeps "path" out of
// the error data.
Task<void> SyncServerService::bind() {
  std::string uid = co_await getUID();
  co_await boundChannel(uid, "bind", "");
}

// Gate in front of channel work: it resolves the channel afresh and compares account, secret and
// target with the binding. Callers await it before they touch the channel. It throws outside their
// attempt blocks, so sync_target_changed reaches the caller without being wrapped.
Task<std::shared_ptr<BaseChannel>> SyncServerService::boundChannel(std::string uid, std::string operation,
                                                                   std::string path) {
  ResolvedChannel resolved = co_await channelService_.resolveChannel();
  // The current account again: the resolution awaited the database, and the
  // path was built for `uid` before it.
  std::string current = co_await getUID();
  SyncTargetBinding now{current, resolved.secret, resolved.targetChannelId, resolved.channel->origin()};
  // The first call whose uid is still the current account stores the binding. If the account
  // switched while the channel was being resolved, nothing is stored and the comparison below
  // reports it.
  if (!binding_) {
    if (uid == current) {
      binding_ = now;
      co_return resolved.channel;
    }
  }
  const char* changed = nullptr;
  // Without a binding, the value compared against takes the caller's uid and the present secret
  // and channel. For a path built for account A while B is now current, the result is therefore
  // "account". The conditional makes a temporary, whose life the reference extends to the end of
  // the function.
  const SyncTargetBinding& bound = binding_ ? *binding_ : SyncTargetBinding{uid, now.secret, now.targetChannelId, now.origin};
  // The first difference found is the one named. A switch of account often brings another secret
  // and channel with it, so the account is tested first and reported as the cause.
  if (uid != bound.uid || now.uid != bound.uid || resolved.accountId != bound.uid) {
    changed = "account";
  } else if (now.secret != bound.secret) {
    changed = "secret";
  } else if (now.targetChannelId != bound.targetChannelId || now.origin != bound.origin) {
    changed = "channel";
  }
  if (!changed) co_return resolved.channel;
  Json data = Json::object();
  data["operation"] = operation;
  if (!path.empty()) data["path"] = path;
  data["changed"] = changed;
  AppException error("sync_target_changed",
                     std::string("The ") + changed +
                         " of this sync changed while it ran; it stops before it reads or writes again.",
                     data);
  loger().error("sync server error " + formatLogEntries(data), std::make_exception_ptr(error));
  // binding_ is left as it was, so later calls are still measured against the target the run began
  // with.
  throw error;
}

// Leaves by throwing, so callers need no return after it. The failure is logged with its context
// first, then turned into an AppException.
void SyncServerService::_throwSyncServerException(std::exception_ptr error, const std::string& path,
                                                  const std::string& operation, const BaseChannel* channel,
                                                  std::optional<std::int64_t> byteLength) {
  Json data = Json::object();
  data["operation"] = operation;
  data["path"] = path;
  if (channel) data["origin"] = channel->origin();
  if (byteLength) data["byteLength"] = *byteLength;
  data["cause"] = safeErrorText(error);
  loger().error("sync server error " + formatLogEntries(data), error);

  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    // An AppException keeps its own code and message and gains the operation, path and other
    // context. A throw from inside this handler is not caught by the catch-all beside it, which
    // just lets other types go on to the classification below.
    throw AppException(e.code(), e.message(), mergeErrorData(std::move(data), e.data()));
  } catch (...) {
  }
  std::string message;
  std::string code;
  if (isFormatError(error, message)) {
    code = message.find("payload type") != std::string::npos ? "sync_remote_payload_err" : "sync_remote_file_corrupted";
  } else if (startsWith(operation, "decrypt")) {
    // The prefix of the operation's name decides the code: "decryptJson" and "decryptAsset" give
    // sync_decrypt_err, "saveEncryptedJson" and "saveEncryptedAsset" give sync_encrypt_err, and
    // "getEncryptedBytes" falls to the remote service code. Renaming an operation can therefore
    // change the code callers see.
    code = "sync_decrypt_err";
  } else if (startsWith(operation, "saveEncrypted")) {
    code = "sync_encrypt_err";
  } else {
    code = channel_errors::kRemoteService;
  }
  throw AppException(code, std::nullopt, std::move(data));
}

// Fetches the stored bytes without opening them; nullopt means the target has no such file.
// Decryption is left to the callers so that its failures carry a different operation name.
Task<std::optional<Bytes>> SyncServerService::_getEncryptedBytes(std::string uid, std::string path) {
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "getEncryptedBytes", path);
  auto read = [&]() -> Task<std::optional<Bytes>> {
    ChannelFile file = co_await channel->getFile(path, ChannelResponseType::bytes);
    // The conversion runs inside the attempt, so an unexpected payload type is mapped and logged
    // like a failed fetch.
    co_return toBytes(std::move(file));
  };
  Attempt<std::optional<Bytes>> out = co_await attempt(read);
  if (!out.ok()) _throwSyncServerException(out.error(), path, "getEncryptedBytes", channel.get());
  co_return std::move(out).value();
}

Task<std::optional<SyncServerService::PlainFile>> SyncServerService::_getPlainFile(std::string uid,
                                                                                   std::string path) {
  std::optional<Bytes> bytes = co_await _getEncryptedBytes(uid, path);
  if (!bytes) {
    // The file is gone, so its digest must go too; otherwise a later save of the same text would
    // be skipped and the file would stay missing.
    remember(path, nullptr);
    co_return std::nullopt;
  }
  // Taken now because the lambda below moves the bytes away, and the error data still needs the
  // envelope's length.
  auto length = static_cast<std::int64_t>(bytes->size());
  auto decrypt = [&] { return crypto_.decryptBytes(std::move(*bytes)); };
  Attempt<Bytes> opened = co_await attempt(decrypt);
  if (!opened.ok()) {
    // A file that cannot be opened must not count as held, so that the next save replaces it even
    // when the text is one this service wrote before.
    remember(path, nullptr);
    _throwSyncServerException(opened.error(), path, "decryptJson", nullptr, length);
  }
  co_return PlainFile{std::move(opened).value(), length};
}

// Parses the decrypted text and records the outcome in held_: the value's digest on success, no
// entry on failure. readSnapshot depends on that entry being there when this returns.
Json SyncServerService::_parsePlainJson(const PlainFile& file, const std::string& path) {
  Json value;
  try {
    value = SyncServerCryptoService::parseJsonPayload(file.plain);
  } catch (...) {
    remember(path, nullptr);
    _throwSyncServerException(std::current_exception(), path, "decryptJson", nullptr, file.byteLength);
  }
  remember(path, &value);
  return value;
}

Task<std::optional<SyncServerService::EncryptedJson>> SyncServerService::_getEncryptedJson(std::string uid,
                                                                                           std::string path) {
  std::optional<PlainFile> file = co_await _getPlainFile(uid, path);
  if (!file) co_return std::nullopt;
  EncryptedJson out;
  out.value = _parsePlainJson(*file, path);
  out.byteLength = file->byteLength;
  co_return std::optional<EncryptedJson>(std::move(out));
}

namespace {

// Hashes the compact dump, not the text as it was stored, so spacing does not count: {"a": 1} and
// {"a":1} give the same digest. _saveEncryptedJson dumps in the same form, which makes the digests
// of a read and a save comparable.
Bytes plainDigest(const Json& value) {
  std::string text = value.dump();
  return digest::sha256(ByteView(text));
}

}  // namespace

void SyncServerService::remember(const std::string& path, const Json* value) {
  if (value) {
    held_.insert_or_assign(path, plainDigest(*value));
  } else {
    held_.erase(path);
  }
}

// A path with no entry counts as not held, so the record is written when in doubt.
bool SyncServerService::holds(const std::string& path, const Bytes& digest) const {
  auto it = held_.find(path);
  return it != held_.end() && it->second == digest;
}

Task<void> SyncServerService::_saveEncryptedJson(std::string uid, std::string path, Json value) {
  Task<void> save = _saveEncryptedText(std::move(uid), std::move(path), value.dump());
  co_await std::move(save);
}

Task<void> SyncServerService::_saveEncryptedText(std::string uid, std::string path, std::string text) {
  // The target is checked before held_ is consulted. The map's keys are plain paths that do not
  // name the target, so its digests mean something only while the binding holds.
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "saveEncryptedJson", path);
  Bytes digest = digest::sha256(ByteView(text));
  // The same text is already on the target, so neither encryption nor upload is needed.
  if (holds(path, digest)) co_return;
  // Unknown until the write is through: a failed write may have left
  // anything there.
  remember(path, nullptr);
  auto write = [&]() -> Task<void> {
    // Sealing happens inside the attempt as well, so its failure is reported with this path and
    // operation.
    Task<Bytes> sealing = crypto_.encryptBytes(Bytes(text.begin(), text.end()));
    Bytes envelope = co_await std::move(sealing);
    co_await channel->updateFile(path, std::move(envelope));
  };
  Attempt<void> written = co_await attempt(write);
  if (!written.ok()) _throwSyncServerException(written.error(), path, "saveEncryptedJson", channel.get());
  // Recorded after the write has succeeded. This is the digest of the plain text and not of the
  // envelope.
  held_.insert_or_assign(path, std::move(digest));
}

// The manifest does not pass through crypto_: its bytes or JSON are parsed directly. A result that
// is neither leaves it empty. The channel is obtained outside the attempt, so a changed target
// keeps its own error code.
Task<std::optional<SyncManifest>> SyncServerService::getSyncManifest() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getSyncManifestPath(uid);
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "getSyncManifest", path);
  auto read = [&]() -> Task<std::optional<SyncManifest>> {
    std::optional<SyncManifest> manifest;
    ChannelFile file = co_await channel->getFile(path, ChannelResponseType::bytes);
    if (auto* bytes = std::get_if<Bytes>(&file)) {
      manifest = SyncManifest::tryParse(*bytes);
    } else if (auto* json = std::get_if<Json>(&file)) {
      manifest = SyncManifest::tryParse(*json);
    }
    co_return manifest;
  };
  Attempt<std::optional<SyncManifest>> out = co_await attempt(read);
  if (!out.ok()) _throwSyncServerException(out.error(), path, "getSyncManifest", channel.get());
  co_return std::move(out).value();
}

// Written as plain text and without consulting held_, so an unchanged manifest is uploaded again.
Task<void> SyncServerService::saveSyncManifest(SyncManifest manifest) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getSyncManifestPath(uid);
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "saveSyncManifest", path);
  auto write = [&]() -> Task<void> {
    std::string text = manifest.toJson();
    Bytes bytes(text.begin(), text.end());
    co_await channel->updateFile(path, std::move(bytes));
  };
  Attempt<void> written = co_await attempt(write);
  if (!written.ok()) _throwSyncServerException(written.error(), path, "saveSyncManifest", channel.get());
}

namespace {

// A snapshot on the target as last read or written by this process: its
// plain text, the snapshot it reads as and the digest of its JSON. The run
// after one reads the text the run before it wrote, which is not parsed
// again.
struct KnownTargetSnapshot {
  SnapshotStateModel snapshot;
  // Put back into held_ when the text is recognised, which spares hashing the snapshot again.
  Bytes digest;
};

// One store for the whole process, created on first use. It outlives a single service object,
// whereas held_ belongs to one.
KnownTexts<KnownTargetSnapshot>& knownTargetSnapshots() {
  static KnownTexts<KnownTargetSnapshot> known;
  return known;
}

}  // namespace

Task<std::optional<SnapshotStateModel>> SyncServerService::readSnapshot(std::string uid, std::string path,
                                                                        std::string operation) {
  std::optional<PlainFile> file = co_await _getPlainFile(uid, path);
  if (!file) co_return std::nullopt;
  // A view into file->plain, not a copy; `file` stays in the coroutine's frame and is not changed
  // while the view is used.
  const std::string_view text(reinterpret_cast<const char*>(file->plain.data()), file->plain.size());
  if (std::optional<KnownTargetSnapshot> known = knownTargetSnapshots().valueOf(path, text)) {
    // A new service starts with an empty held_, so a recognised text must fill its entry here,
    // because the path through _parsePlainJson is skipped. Without it, the next save of the same
    // snapshot would be uploaded.
    held_.insert_or_assign(path, std::move(known->digest));
    co_return std::move(known->snapshot);
  }
  const Json value = _parsePlainJson(*file, path);
  std::optional<SnapshotStateModel> out;
  try {
    out = SnapshotStateModel::fromMap(value);
  } catch (...) {
    _throwSyncServerException(std::current_exception(), path, operation, nullptr, file->byteLength);
  }
  // held_.at cannot fail here: _parsePlainJson has just stored the digest for this path, or it
  // would have thrown. The snapshot is copied because it is also returned.
  knownTargetSnapshots().keep(path, std::string(text), KnownTargetSnapshot{*out, held_.at(path)}, false);
  co_return out;
}

// `text` is passed by copy because it is kept below, once the save is through. A failed save
// throws before that, so the store does not take in a snapshot that may not be on the target.
Task<void> SyncServerService::saveSnapshot(std::string uid, std::string path, SnapshotStateModel snapshot) {
  std::string text = snapshot.toJson();
  Task<void> save = _saveEncryptedText(uid, path, text);
  co_await std::move(save);
  // The entry exists whether the text was written or skipped as already held, and in both cases
  // its digest is that of `text`.
  auto held = held_.find(path);
  if (held != held_.end()) {
    knownTargetSnapshots().keep(path, std::move(text), KnownTargetSnapshot{std::move(snapshot), held->second}, true);
  }
}

// Returns nullopt for a missing file, which getFolderSnapshot turns into an empty snapshot.
// Callers that must tell "never written" from "empty" need this form.
Task<std::optional<SnapshotStateModel>> SyncServerService::readFolderSnapshot() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getFolderSnapshotPath(uid);
  co_return co_await readSnapshot(uid, path, "getFolderSnapshot");
}

Task<std::optional<SnapshotStateModel>> SyncServerService::readPageSnapshot() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getPageSnapshotPath(uid);
  co_return co_await readSnapshot(uid, path, "getPageSnapshot");
}

Task<std::optional<SnapshotStateModel>> SyncServerService::readWidgetSnapshot() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getWidgetSnapshotPath(uid);
  co_return co_await readSnapshot(uid, path, "getWidgetSnapshot");
}

Task<SnapshotStateModel> SyncServerService::getFolderSnapshot() {
  std::optional<SnapshotStateModel> s = co_await readFolderSnapshot();
  co_return s.value_or(SnapshotStateModel{});
}

Task<SnapshotStateModel> SyncServerService::getPageSnapshot() {
  std::optional<SnapshotStateModel> s = co_await readPageSnapshot();
  co_return s.value_or(SnapshotStateModel{});
}

Task<SnapshotStateModel> SyncServerService::getWidgetSnapshot() {
  std::optional<SnapshotStateModel> s = co_await readWidgetSnapshot();
  co_return s.value_or(SnapshotStateModel{});
}

Task<void> SyncServerService::saveFolderSnapshot(SnapshotStateModel snapshot) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getFolderSnapshotPath(uid);
  Task<void> save = saveSnapshot(std::move(uid), std::move(path), std::move(snapshot));
  co_await std::move(save);
}

Task<void> SyncServerService::savePageSnapshot(SnapshotStateModel snapshot) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getPageSnapshotPath(uid);
  Task<void> save = saveSnapshot(std::move(uid), std::move(path), std::move(snapshot));
  co_await std::move(save);
}

Task<void> SyncServerService::saveWidgetSnapshot(SnapshotStateModel snapshot) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getWidgetSnapshotPath(uid);
  Task<void> save = saveSnapshot(std::move(uid), std::move(path), std::move(snapshot));
  co_await std::move(save);
}

// A missing file means no folders, but a file whose "data" is absent or null is an error. One
// folder that fails to decode fails the whole read, so no partial list is returned.
Task<std::vector<FolderModel>> SyncServerService::getFolderData() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getFolderDataPath(uid);
  std::optional<EncryptedJson> json = co_await _getEncryptedJson(uid, path);
  std::vector<FolderModel> out;
  if (!json) co_return out;
  try {
    auto it = json->value.find("data");
    if (it == json->value.end() || it->is_null()) throw MapperException::missing("FolderData", "data");
    if (!it->is_array())
      throw MapperException::wrongType("FolderData", "data", "List<dynamic>", mapping::kindName(*it));
    for (const auto& item : *it) out.push_back(FolderModel::fromMap(item));
  } catch (...) {
    _throwSyncServerException(std::current_exception(), path, "getFolderData", nullptr, json->byteLength);
  }
  co_return out;
}

Task<void> SyncServerService::saveFolderData(std::vector<FolderModel> folders) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getFolderDataPath(uid);
  // The list is wrapped in an object because the reader refuses a payload whose top level is not
  // an object. Order counts: the same folders in another order give another digest and a new
  // upload.
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(f.toMap());
  Json value = Json::object();
  value["data"] = std::move(list);
  co_await _saveEncryptedJson(uid, path, std::move(value));
}

Task<std::vector<Json>> SyncServerService::getWidgetData() {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getWidgetDataPath(uid);
  std::optional<EncryptedJson> json = co_await _getEncryptedJson(uid, path);
  std::vector<Json> out;
  if (!json) co_return out;
  try {
    auto it = json->value.find("data");
    // Unlike the folder list, an absent or null "data" is read as no widgets. When present it must
    // be an array of objects, which are returned as raw JSON.
    if (it != json->value.end() && !it->is_null()) {
      if (!it->is_array())
        throw MapperException::wrongType("WidgetData", "data", "List<dynamic>", mapping::kindName(*it));
      for (const auto& item : *it) {
        if (!item.is_object())
          throw MapperException::wrongType("WidgetData", "data", "Map<String, dynamic>", mapping::kindName(item));
        out.push_back(item);
      }
    }
  } catch (...) {
    _throwSyncServerException(std::current_exception(), path, "getWidgetData", nullptr, json->byteLength);
  }
  co_return out;
}

Task<void> SyncServerService::saveWidgetData(std::vector<Json> widgets) {
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getWidgetDataPath(uid);
  Json list = Json::array();
  for (auto& w : widgets) list.push_back(std::move(w));
  Json value = Json::object();
  value["data"] = std::move(list);
  co_await _saveEncryptedJson(uid, path, std::move(value));
}

Task<std::optional<Json>> SyncServerService::getPageData(std::string pageId) {
  // Checked first, before the id becomes part of a remote path.
  requireSafePathComponent(pageId, "page id");
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getPageDataPath(uid, pageId);
  std::optional<EncryptedJson> json = co_await _getEncryptedJson(uid, path);
  if (!json) co_return std::nullopt;
  co_return std::optional<Json>(std::move(json->value));
}

Task<void> SyncServerService::savePageData(PageModel page) {
  requireSafePathComponent(page.id, "page id");
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getPageDataPath(uid, page.id);
  Json map = page.toMap();
  // The uploaded copy carries null here, so a page that differs in this field alone produces the
  // same text and is not sent again.
  map["content_snapshot"] = nullptr;
  co_await _saveEncryptedJson(uid, path, std::move(map));
}

Task<void> SyncServerService::deletePageData(std::string pageId) {
  requireSafePathComponent(pageId, "page id");
  std::string uid = co_await getUID();
  std::string path = co_await remotePathService().getPageDataPath(uid, pageId);
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "delFile", path);
  // Forgotten before the delete, because a failed delete leaves the file's state unknown. The next
  // save of this page then writes it even if its content is unchanged.
  remember(path, nullptr);
  co_await channel->delFile(path);
}

// Loads and decodes the whole asset in memory; downloadPageAsset hands the work to
// downloadAssetFile with a destination path instead.
Task<std::optional<Bytes>> SyncServerService::getPageAsset(std::string pageId, std::string assetId) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await getUID();
  std::string dir = co_await remotePathService().getPageAssetsDirPath(uid, pageId);
  std::string path = dir + "/" + assetId;
  std::optional<Bytes> bytes = co_await _getEncryptedBytes(uid, path);
  if (!bytes) {
    remember(path, nullptr);
    co_return std::nullopt;
  }
  auto length = static_cast<std::int64_t>(bytes->size());
  auto decrypt = [&] { return crypto_.decryptAssetBytes(std::move(*bytes)); };
  Attempt<Bytes> plain = co_await attempt(decrypt);
  if (!plain.ok()) _throwSyncServerException(plain.error(), path, "decryptAsset", nullptr, length);
  std::optional<Bytes> out = std::move(plain).value();
  co_return out;
}

Task<bool> SyncServerService::downloadPageAsset(std::string pageId, std::string assetId, std::string destination) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await getUID();
  std::string dir = co_await remotePathService().getPageAssetsDirPath(uid, pageId);
  std::string path = dir + "/" + assetId;
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "getEncryptedBytes", path);
  AssetFileDownload got = co_await downloadAssetFile(*channel, path, crypto_, std::move(destination));
  // A failure on this device is rethrown as it is, so it is not reported as trouble with the
  // target. Channel and decoding failures below get sync codes, the latter with the number of
  // bytes received.
  if (got.localFailure) std::rethrow_exception(got.localFailure);
  if (got.channelFailure) _throwSyncServerException(got.channelFailure, path, "getEncryptedBytes", channel.get());
  if (got.decodeFailure) {
    _throwSyncServerException(got.decodeFailure, path, "decryptAsset", nullptr,
                              static_cast<std::int64_t>(got.received));
  }
  if (!got.found) remember(path, nullptr);
  co_return got.found;
}

// Has three outcomes: true when the stored copy was confirmed, false when the upload finished but
// could not be confirmed, and an exception when the upload itself failed.
Task<bool> SyncServerService::savePageAsset(std::string pageId, std::string assetId) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await getUID();
  std::string dir = co_await remotePathService().getPageAssetsDirPath(uid, pageId);
  std::string path = dir + "/" + assetId;
  std::string localDir = co_await localPathService().getPageAssetsDirPath(uid, pageId);
  std::string localFile = localDir + "/" + assetId;
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "saveEncryptedAsset", path);
  std::optional<std::int64_t> byteLength = localFileLength(localFile);
  // The envelope is masked while it is sent: no masked copy is written.
  std::optional<UploadSource> upload;
  std::optional<std::uint64_t> sent;
  std::optional<std::uint64_t> stored;
  std::optional<std::string> reportedMd5;
  bool same = false;
  auto send = [&]() -> Task<void> {
    UploadSource masked = co_await crypto_.maskedAssetUpload(localFile);
    // A copy is kept for the check, since the original is moved into the channel. The expected
    // bytes must come from this same source: masking depends on the nonce, so an envelope built
    // with another nonce would not match.
    upload = masked;
    sent = masked.size();
    StoredFileReport report = co_await channel->uploadFileFromFile(path, std::move(masked));
    reportedMd5 = std::move(report.md5Hex);
  };
  Attempt<void> uploaded = co_await attempt(send);
  const std::exception_ptr failure = uploaded.error();
  // A success of the target is not taken on trust: the copy it keeps is what
  // the other devices download. The digest its reply gives settles it when
  // it is the file's; otherwise (none given, or one that is not a plain MD5
  // such as a store's own encryption makes) the stored file's two ends, the
  // last asked one byte further than the file goes, show a file stored
  // short, long or cut, at the cost of two small reads whatever its size:
  // one read where the target serves both ranges at once, and one for a
  // file no longer than the two ends.
  if (!failure && sent && reportedMd5 && *reportedMd5 == fileMd5Hex(*upload)) same = true;
  if (!failure && sent && !same) {
    try {
      const std::uint64_t size = *sent;
      std::vector<ByteRange> ranges;
      // A source of 8192 bytes is asked for in one range of 8193. One of 8193 bytes gets offset 0
      // for 4096 and offset 4097 for 4097, which leaves byte 4096 unread and reaches one byte past
      // the end.
      if (size <= 2 * kCheckedEnd) {
        ranges.push_back({0, size + 1});
      } else {
        ranges.push_back({0, kCheckedEnd});
        ranges.push_back({size - kCheckedEnd, kCheckedEnd + 1});
      }
      const bool together = ranges.size() > 1 && channel->readsRangesTogether();
      std::vector<std::optional<Bytes>> read(ranges.size());
      if (together) {
        std::optional<std::vector<Bytes>> all = co_await channel->getFileRanges(path, ranges);
        // If the channel returns nothing or fewer parts than asked, the remaining entries stay
        // empty and fail the comparison below.
        for (std::size_t i = 0; all && i < all->size() && i < read.size(); ++i) read[i] = std::move((*all)[i]);
      }
      same = true;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& range = ranges[i];
        std::optional<Bytes> back = std::move(read[i]);
        if (!together) {
          std::optional<Bytes> one = co_await channel->getFileRange(path, range.offset, range.length);
          back = std::move(one);
        }
        // The expected bytes stop at the file's end although the range goes one further. If the
        // target stored an extra byte, its answer is longer and the comparison fails.
        Bytes expected = localFileRange(*upload, range.offset, range.length);
        if (!back || *back != expected) {
          // This is how far the stored file was seen to reach, for the log. If 10000 bytes were
          // sent and 7000 kept, the second range starts at 5904 and returns 1096, giving 7000.
          if (back) stored = range.offset + back->size();
          same = false;
          break;
        }
      }
    } catch (const std::exception&) {
      // A check that cannot be made confirms nothing: the page waits.
      loger().error("checking an uploaded page asset failed pageId=" + pageId + " assetId=" + assetId,
                    std::current_exception());
      // `same` was set to true before the comparisons, so an exception partway must take it back.
      same = false;
    }
  }
  // Thrown with the length of the local file, not of the masked envelope.
  if (failure) _throwSyncServerException(failure, path, "saveEncryptedAsset", channel.get(), byteLength);
  if (!same) {
    loger().error("uploaded page asset is not held as sent " +
                  mapToDisplayString(Json{{"pageId", pageId},
                                          {"assetId", assetId},
                                          {"sentBytes", sent ? Json(*sent) : Json()},
                                          {"storedBytesSeen", stored ? Json(*stored) : Json()}}));
  }
  co_return same;
}

Task<void> SyncServerService::deletePageAsset(std::string pageId, std::string assetId) {
  requireSafePathComponent(pageId, "page id");
  requireSafePathComponent(assetId, "asset id");
  std::string uid = co_await getUID();
  std::string dir = co_await remotePathService().getPageAssetsDirPath(uid, pageId);
  std::string path = dir + "/" + assetId;
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "delFile", path);
  // Nothing is removed from held_ here, as asset uploads record no digest there.
  co_await channel->delFile(path);
}

Task<void> SyncServerService::deletePageAssets(std::string pageId) {
  requireSafePathComponent(pageId, "page id");
  std::string uid = co_await getUID();
  std::string dir = co_await remotePathService().getPageAssetsDirPath(uid, pageId);
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "removeDir", dir);
  co_await channel->removeDir(dir);
}

Task<void> SyncServerService::clearServerData() {
  std::string uid = co_await getUID();
  std::string base = co_await remotePathService().getBasePath(uid);
  std::shared_ptr<BaseChannel> channel = co_await boundChannel(uid, "removeDir", base);
  // Cleared before the removal, which may fail after deleting part of the files. With no digests
  // left, later saves upload their records again instead of taking them as present.
  held_.clear();
  co_await channel->removeDir(base);
}

}  // namespace vellari
