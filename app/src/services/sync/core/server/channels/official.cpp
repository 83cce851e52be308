/*
 * Stores an account's files through one route of the app's web service: GET reads, multipart POST
 * writes, DELETE removes. An operation builds a client from the app configuration and the stored
 * token, shortens the path to a service key, sends the request and inspects the reply. Replies
 * come in two forms, a JSON envelope with a "code" or plain content, and telling them apart is the
 * task of the decoding helpers. Writes and removals share sendCommand, and ping is built from the
 * public operations. Nothing is cached between operations, so a changed token or address takes
 * effect on the next one.
 */
#include "services/sync/core/server/channels/official.h"

#include "apis/config/config.h"
#include "constants/app_constants.h"
#include "i18n/strings.h"
#include "net/http_client.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "utils/exception.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/utf8.h"

#include <chrono>
#include <vector>

namespace vellari {

namespace {

constexpr const char* kChannelRoute = "/api/sync/channel";
constexpr const char* kFallbackCode = "official_oss_service_err";
constexpr std::chrono::seconds kTimeout{60};

// Selects the request sendCommand builds: the first two become a POST with a form, the other two a
// DELETE.
enum Command { kUpload = 0, kUploadFile = 1, kDelete = 2, kRemoveDir = 3 };

// Lets a field be compared whether the service sends it as a number or a string: 0 and "0" both
// give "0". Null gives nothing, not the text "null".
std::optional<std::string> textOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Supplies the file name of the form part: "pages/a.json" gives "a.json", and a key without a
// slash is used whole.
std::string lastSegment(const std::string& key) {
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

OfficialChannel::OfficialChannel(std::string accountId)
    : BaseChannel(Json::object(), "0", std::move(accountId)) {}

std::string OfficialChannel::_toOfficialKey(const std::string& path) const {
  // The closing slash belongs to the match. For account "7", "vellari/DATA/7/pages/a" becomes
  // "pages/a", while "vellari/DATA/70/pages/a" and the bare "vellari/DATA/7" come back unchanged.
  const std::string prefix = "vellari/DATA/" + accountId() + "/";
  if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return path;
}

std::optional<Json> OfficialChannel::_tryDecodeOfficialPayload(const Json& body) {
  if (body.is_object()) return body;
  if (body.is_string()) {
    const std::string& text = body.get_ref<const std::string&>();
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text that cannot be a JSON object is turned away before the parser runs, which spares large
    // plain files a useless parse.
    if (first == std::string::npos || text[first] != '{') return std::nullopt;
    Json parsed;
    try {
      parsed = parseJsonText(text);
    } catch (const Json::exception&) {
      // Text that fails to parse is not an error here; it means that the body is no envelope, and
      // the caller treats it as content.
      return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

std::optional<Json> OfficialChannel::_tryDecodeOfficialPayload(const std::string& bytes) {
  auto first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || bytes[first] != '{') return std::nullopt;
  // Stored files may be arbitrary binary that happens to begin with "{". Bytes that are not valid
  // UTF-8 cannot be an envelope, so they are left as content.
  if (!utf8::isValid(bytes)) return std::nullopt;
  // Json(bytes) wraps the text as a JSON string without parsing it. That selects the other
  // overload, which does the parsing; passing the std::string itself would call this function
  // again without end.
  return _tryDecodeOfficialPayload(Json(bytes));
}

Json OfficialChannel::_unwrapOfficialPayload(const Json& payload, bool missingFileAsNull) {
  // Gives field() something lasting to refer to when a key is absent, since it returns a
  // reference. An absent key and an explicit null therefore look the same below.
  static const Json null;
  auto field = [&](const char* key) -> const Json& {
    auto it = payload.find(key);
    return it == payload.end() ? null : *it;
  };
  std::optional<std::string> code = textOf(field("code"));
  // Success is decided by the code alone, before the message is read. An envelope without "data"
  // yields null here.
  if (code == "0") return field("data");
  std::optional<std::string> message = textOf(field("message"));
  // Has to precede the throw, because the service reports a missing file as a failure. Callers
  // that leave the flag off get the exception for the same message.
  if (missingFileAsNull && message && message->find("Failed to get file") != std::string::npos) return Json();
  const Json& data = field("data");
  throw AppException(code.value_or("system"), message, data.is_null() ? std::nullopt : std::optional<Json>(data));
}

ChannelFile OfficialChannel::_unwrapFileResponse(const std::string& body) const {
  std::optional<Json> payload = _tryDecodeOfficialPayload(body);
  // The "code" key is what marks an envelope. {"code":0,"data":{"a":1}} gives {"a":1}, whereas
  // {"a":1} is returned as the raw bytes of the file.
  if (payload && payload->contains("code")) {
    Json data = _unwrapOfficialPayload(*payload, true);
    // Covers both the missing-file message and a successful envelope whose data is null or absent.
    if (data.is_null()) return std::monostate{};
    return data;
  }
  return Bytes(body.begin(), body.end());
}

// A body that is no envelope counts as success. The missing-file flag stays off, so that message
// is raised as a failure for writes and removals.
void OfficialChannel::_ensureCommandSucceeded(const std::string& body) {
  std::optional<Json> payload = _tryDecodeOfficialPayload(body);
  if (payload && payload->contains("code")) _unwrapOfficialPayload(*payload);
}

Task<std::string> OfficialChannel::_getAuthToken() const {
  // Tried in this order. For account "7" the names are "webview__auth_token_7" and "auth_token7";
  // the second has no underscore before the id.
  const std::vector<std::string> keys{"webview__auth_token_" + accountId(), "auth_token" + accountId()};
  for (const std::string& key : keys) {
    std::optional<std::string> text = co_await getPrefStringValue(key);
    if (!text || text->empty()) continue;
    // A record that is not JSON fails the operation; one that is JSON but no
    // object is skipped.
    Json record = parseJsonText(*text);
    if (!record.is_object()) continue;
    auto token = record.find("access_token");
    std::optional<std::string> access = token == record.end() ? std::nullopt : textOf(*token);
    // An object record without a usable token ends the search as unauthorised; the next key is not
    // tried.
    if (!access || access->empty()) break;
    co_return *access;
  }
  throw AppException(channel_errors::kUnauthorized);
}

Task<std::unique_ptr<HttpClient>> OfficialChannel::_createHttpClient() const {
  std::optional<Json> appConfig = co_await getAppConfigService();
  std::string base;
  if (appConfig && appConfig->is_object()) {
    auto us = appConfig->find("us_api_prefix");
    auto cn = appConfig->find("api_prefix");
    // The presence of the key decides, not its value: an overseas build without "us_api_prefix"
    // falls back to "api_prefix".
    if (isOverseas() && us != appConfig->end()) {
      base = textOf(*us).value_or("");
    } else if (cn != appConfig->end()) {
      base = textOf(*cn).value_or("");
    }
  }
  // Checked before the token is looked up, so a configuration without an address fails with this
  // message even when the account is also signed out.
  if (base.empty()) throw AppException("system", "no web service address in the configuration");
  std::string token = co_await _getAuthToken();
  HttpClientOptions options;
  options.baseUrl = base;
  options.connectTimeout = kTimeout;
  options.receiveTimeout = kTimeout;
  options.headers.set("authorization", "Bearer " + token);
  options.headers.set("x-user-lang", std::string(languageCode(LocaleSettings::instance().currentLocale())));
  co_return std::make_unique<HttpClient>(std::move(options));
}

ChannelErrorOptions OfficialChannel::options(const std::string& path) {
  ChannelErrorOptions options;
  options.path = path;
  options.fallbackCode = kFallbackCode;
  return options;
}

Task<ChannelFile> OfficialChannel::getFile(std::string path, std::optional<ChannelResponseType>) {
  auto body = [&]() -> Task<ChannelFile> {
    // Created inside the guarded body, so a missing address or token is mapped as a failure of
    // this operation. The client stays alive in the body's frame until the reply has arrived.
    auto client = co_await _createHttpClient();
    auto request = HttpRequest::make("GET", kChannelRoute);
    request.addQuery("key", _toOfficialKey(path));
    request.responseType = ResponseType::bytes;
    HttpResponse response = co_await client->send(std::move(request));
    co_return _unwrapFileResponse(response.body);
  };
  ChannelFile file = co_await guard("getFile", options(path), body);
  co_return file;
}

// Takes the inputs of both upload kinds at once; callers pass an empty value for the one their
// kind does not read.
Task<void> OfficialChannel::sendCommand(std::string operation, std::string path, int kind, Bytes bytes,
                                        UploadSource localFile) {
  auto body = [&]() -> Task<void> {
    auto client = co_await _createHttpClient();
    std::string key = _toOfficialKey(path);
    HttpRequest request;
    if (kind == kUpload || kind == kUploadFile) {
      request = HttpRequest::make("POST", kChannelRoute);
      MultipartBody form;
      form.field("key", key);
      if (kind == kUpload) {
        form.fileFromBytes("file", std::string(bytes.begin(), bytes.end()), lastSegment(key));
      } else {
        form.fileFromPath("file", localFile, lastSegment(key));
      }
      request.setMultipart(std::move(form));
    } else {
      request = HttpRequest::make("DELETE", kChannelRoute);
      request.addQuery("key", key);
      // Distinguishes removing a folder from deleting a single file; the two requests are
      // otherwise the same.
      if (kind == kRemoveDir) request.addQuery("recursive", "true");
    }
    request.responseType = ResponseType::bytes;
    HttpResponse response = co_await client->send(std::move(request));
    _ensureCommandSucceeded(response.body);
  };
  // The error options carry the full path the caller gave, not the shortened key sent to the
  // service.
  co_await guard(std::move(operation), options(path), body);
}

Task<void> OfficialChannel::updateFile(std::string path, Bytes bytes) {
  UploadSource noFile;
  co_await sendCommand("updateFile", path, kUpload, std::move(bytes), noFile);
}

Task<void> OfficialChannel::updateFileFromFile(std::string path, std::string localFile) {
  Bytes noBytes;
  UploadSource source(localFile);
  co_await sendCommand("updateFileFromFile", path, kUploadFile, noBytes, std::move(source));
}

Task<StoredFileReport> OfficialChannel::uploadFileFromFile(std::string path, UploadSource source) {
  Bytes noBytes;
  co_await sendCommand("updateFileFromFile", path, kUploadFile, noBytes, std::move(source));
  // The reply is checked for success only, so no digest is reported to the caller.
  co_return StoredFileReport{};
}

Task<void> OfficialChannel::delFile(std::string path) {
  Bytes noBytes;
  std::string noFile;
  co_await sendCommand("delFile", path, kDelete, noBytes, noFile);
}

Task<void> OfficialChannel::removeDir(std::string path) {
  Bytes noBytes;
  std::string noFile;
  const std::string base = "vellari/DATA/" + accountId();
  // Both spellings of the account folder must be caught, with and without the closing slash. For
  // account "7" these are "vellari/DATA/7" and "vellari/DATA/7/"; anything deeper goes out as one
  // recursive removal.
  if (path != base && path != base + "/") {
    co_await sendCommand("removeDir", path, kRemoveDir, noBytes, noFile);
    co_return;
  }
  // The account's own folder has no key of its own on the service (keys are
  // relative to it, and the folder's path would be taken as a folder of that
  // name inside it): its content goes folder by folder of the sync layout.
  for (const char* dir : {"snapshots", "folders", "widgets", "pages"}) {
    co_await sendCommand("removeDir", base + "/" + dir, kRemoveDir, noBytes, noFile);
  }
  // The probe is a file, hence the plain delete; the operation name stays "removeDir" so that a
  // failure is reported under the call that was made.
  co_await sendCommand("removeDir", base + "/ping", kDelete, noBytes, noFile);
}

// Writes, reads back, compares and then deletes, in that order. The path must name a file that may
// be overwritten, since whatever was there is replaced and then removed.
Task<bool> OfficialChannel::ping(std::string path) {
  const std::string probe = "{\"ping\":\"pong\"}";
  try {
    Bytes sent(probe.begin(), probe.end());
    co_await updateFile(path, std::move(sent));
    ChannelFile file = co_await getFile(path, ChannelResponseType::bytes);
    // The probe text is a JSON object but has no "code", so getFile returns it as Bytes. A missing
    // file or an envelope's data gives a null pointer here and fails the probe.
    const Bytes* bytes = std::get_if<Bytes>(&file);
    if (bytes && std::string(bytes->begin(), bytes->end()) == probe) {
      co_await delFile(path);
      co_return true;
    }
    loger().error("official channel ping err: the probe did not read back");
  } catch (...) {
    loger().error("official channel ping err", std::current_exception());
  }
  co_return false;
}

}  // namespace vellari
