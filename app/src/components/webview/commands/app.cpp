/*
 * Carries out the page's requests for app services: `execAppActions` builds a table from action
 * names to coroutines and hands it with the call's arguments to `runCommandGroup`. The actions
 * read their arguments through the small helpers at the top, use a service or a platform object,
 * and wrap the result with `webviewOk`. Some refusals are returned as replies, while other
 * failures are thrown and leave the action for the group to answer. The files of a secure page and
 * decrypted local images pass a device-owner check before their bytes go to the disk or the
 * clipboard.
 */
#include "components/webview/commands/app.h"

#include "apis/config/config.h"
#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "components/webview/utils/utils.h"
#include "constants/app_constants.h"
#include "i18n/strings.h"
#include "net/http_client.h"
#include "net/http_token.h"
#include "providers/app_refresh_provider.h"
#include "runtime/await_platform.h"
#include "services/database/page.h"
#include "services/app_release/app_release.h"
#include "services/app_update/app_update.h"
#include "services/database/user.h"
#include "services/device_auth/device_auth.h"
#include "services/pathservice/base.h"
#include "services/pathservice/local.h"
#include "utils/exception.h"
#include "utils/plain_exception.h"
#include "utils/file.h"
#include "utils/file/page_files.h"
#include "utils/log.h"
#include "utils/number_text.h"
#include "utils/shared_perf.h"
#include "utils/time.h"
#include "utils/utils.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vellari {

namespace {

// The text form of an argument; absent (or null) is the empty text.
std::string textArg(const Json& call, std::string_view key) {
  // `find` gives `end()` on a value that is not an object as well, so a call of the wrong shape
  // reads as an absent argument here instead of raising.
  auto it = call.find(key);
  if (it == call.end() || it->is_null()) return {};
  return textForm(*it);
}

// size, maxSize: at least 1; anything unreadable counts as 1.
std::int64_t countArg(const Json& call, std::string_view key) {
  // An integer is taken directly, while other kinds go through their text form, so 5 and the text
  // "5" both give 5. An absent key starts from the text "1". The final `max` lifts 0 and negative
  // numbers, so -3 becomes 1.
  auto it = call.find(key);
  std::int64_t n = 1;
  if (it != call.end() && it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else {
    std::string text = it == call.end() ? std::string("1") : textForm(*it);
    n = parseInteger(text).value_or(1);
  }
  return std::max<std::int64_t>(n, 1);
}

// expiredSeconds: integers as they are, other numbers truncated, texts
// parsed; anything else 60.
std::int64_t expiredSecondsArg(const Json& call) {
  constexpr std::int64_t kDefault = 60;
  auto it = call.find("expiredSeconds");
  if (it == call.end()) return kDefault;
  // Integers are taken before the float case so that large ones do not lose digits in a double.
  // Zero and negative numbers pass unchanged; there is no lower limit here as there is in
  // `countArg`.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double outside the range of int64 is undefined, and so is converting NaN or an
    // infinity. The limit 9.2e18 lies a little below the largest int64 (about 9.223e18), so the
    // cast below stays in range. For example, 90.9 becomes 90 and -1.5 becomes -1, while 1e19
    // gives 60.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return kDefault;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (it->is_string()) return parseInteger(it->get<std::string>()).value_or(kDefault);
  return kDefault;
}

bool boolArg(const Json& call, std::string_view key) {
  auto it = call.find(key);
  // An absent flag is false. The test for `end()` has to come first, because the iterator may not
  // be dereferenced there.
  return it != call.end() && toBool(*it);
}

// ---- fetchService

// Entries with a key and a value, keys trimmed; a name that is no HTTP token
// or a value that would end the header field refuses the whole request.
HttpHeaders normalizeRequestHeaders(const Json& call) {
  HttpHeaders headers;
  auto it = call.find("headers");
  if (it == call.end() || !it->is_object()) return headers;
  for (const auto& [key, value] : it->items()) {
    // A null value means the header is left out, and so does a name that is empty after trimming.
    // These two cases are skipped, whereas a malformed name or value throws and no request is
    // sent.
    if (value.is_null()) continue;
    std::string name(trimWhiteSpace(key));
    if (name.empty()) continue;
    // The name is checked before the value because the message for a bad value repeats the name,
    // which by then is known to be a plain token. The value itself is kept out of the message.
    if (!isHttpToken(name)) throw PlainException("invalid header name");
    std::string text = textForm(value);
    if (!isSafeHeaderValue(text)) throw PlainException("invalid header value of " + name);
    headers.add(std::move(name), std::move(text));
  }
  return headers;
}

Task<Json> fetchService(Json call) {
  std::string url = textArg(call, "url");
  if (url.empty()) co_return webviewError("url is required");
  auto typeIt = call.find("responseType");
  std::string responseType =
      typeIt == call.end() || typeIt->is_null() ? std::string("json") : textForm(*typeIt);
  HttpHeaders headers = normalizeRequestHeaders(call);
  if (!isHttpUrl(url)) throw PlainException("unsupported url");

  HttpClient client;
  auto request = HttpRequest::make("GET", url);
  request.headers = std::move(headers);
  request.connectTimeout = std::chrono::seconds(10);
  request.receiveTimeout = std::chrono::seconds(10);
  request.responseType = ResponseType::plain;
  // With any status accepted, an answer such as 404 comes back as a response, and the range test
  // below turns it into a failure with the code in its text.
  request.acceptAnyStatus();
  HttpResponse response = co_await client.send(std::move(request));
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw PlainException("fetchService failed: " + std::to_string(response.statusCode));
  }
  // The type is compared without regard to case or surrounding blanks, so " JSON " works like
  // "json". The message for an unsupported type repeats it as the page wrote it.
  std::string kind = toLowerAscii(trimWhiteSpace(responseType));
  if (kind == "text") co_return webviewOk(response.body);
  if (kind == "json") {
    // An empty or blank body, as with a 204 answer, becomes null data. `Json::parse` throws on
    // such a text, so it must not reach the next line.
    if (trimWhiteSpace(response.body).empty()) co_return webviewOk(nullptr);
    co_return webviewOk(Json::parse(response.body));
  }
  throw PlainException("unsupported responseType: " + responseType);
}

// ---- configuration, language, reload, window

Task<Json> getAppConfig(Json call) {
  bool forceRefresh = boolArg(call, "forceRefresh");
  AppConfigOptions options;
  options.forceRefresh = forceRefresh;
  options.resolveAssetRefs = true;
  std::optional<Json> config = co_await getAppConfigService(options);
  if (!config || !config->is_object()) throw std::runtime_error("the app configuration is not available");
  auto& info = *platform::current().appInfo;
  std::string version = info.version();
  std::string buildNumber = info.buildNumber();
  // The number falls back to 0 when the build text cannot be read as an integer, while the
  // combined "version" text below keeps the original. Version 1.4.0 with build 27 gives
  // `app_build_number` 27 and `version` "1.4.0(27)".
  std::int64_t build = parseInteger(buildNumber).value_or(0);

  // The reply starts as a copy of the configuration and the entries below are written over it, so
  // a key of the same name in the configuration loses its value to the one set here.
  Json out = *config;
  const char* prefixKey = isNotOverseas() ? "api_prefix" : "us_api_prefix";
  // The prefix is looked up in `config`, not in `out`: writing to an ordered json object can move
  // its entries and leave iterators into it invalid. The chosen prefix ends up under `api_prefix`
  // in both regions, so the page reads one key, and it is null when the configuration has none.
  auto prefix = config->find(prefixKey);
  out["api_prefix"] = prefix == config->end() ? Json() : *prefix;
  out["app_schema"] = "vellari://";
  out["locale"] = std::string(languageCode(LocaleSettings::instance().currentLocale()));
  out["platform"] = std::string(platformText);
  out["app_version"] = version;
  out["app_build_number"] = build;
  out["version"] = version + "(" + buildNumber + ")";
  out["is_debug"] = false;
  co_return webviewOk(std::move(out));
}

// No releases (no usable base address, or the request failed) is an empty map.
Task<Json> getAppReleases(Json call) {
  AppReleasesOptions options;
  options.forceRefreshConfig = boolArg(call, "forceRefresh");
  std::optional<Json> releases = co_await getAppReleasesService(options);
  co_return webviewOk(releases ? std::move(*releases) : Json::object());
}

Task<Json> checkForUpdates(Json call) {
  std::optional<std::string> appcastUrl = optTextArg(call, "appcastUrl");
  co_await checkForAppUpdates(std::move(appcastUrl));
  // True says that the check ran to its end without an exception. It does not tell whether an
  // update was found.
  co_return webviewOk(true);
}

Task<Json> querySyncState(Json, std::shared_ptr<SyncStatePort> state) {
  // A missing state fails this action when it is called, so the group can be built with a null
  // state and its other actions still work.
  if (!state) throw std::runtime_error("sync state is not available");
  co_return webviewOk(state->stateMap());
}

Task<Json> changeLocale(Json call) {
  std::string value = toLowerAscii(trimWhiteSpace(textArg(call, "locale")));
  if (value != "zh" && value != "en") co_return webviewError("unsupported locale: " + value);
  // The order matters: the locale is switched and `setAppLocale` has finished before the tick is
  // raised, so what the tick refreshes starts with the new language. The reply reads the current
  // locale again, since another call may have changed it during the wait.
  AppLocale locale = LocaleSettings::instance().setLocale(value == "zh" ? AppLocale::zh : AppLocale::en);
  std::string code(languageCode(locale));
  co_await setAppLocale(std::move(code));
  appRefreshTickProvider().increment();
  co_return webviewOk(Json{{"locale", std::string(languageCode(LocaleSettings::instance().currentLocale()))}});
}

Task<Json> reloadApp(Json) {
  appRefreshTickProvider().increment();
  co_return webviewOk(true);
}

Task<Json> windowManagement(Json call) {
  std::string id = textArg(call, "id");
  // The window manager is looked up inside the branches, when a known id has matched. An unknown
  // id therefore does nothing, needs no window manager and still replies true.
  auto window = [] { return &requireService(platform::current().windowManager, "windowManager"); };
  if (id == "onWindowDragStart") {
    window()->startDragging();
  } else if (id == "onWindowClose") {
    // The app keeps running with its window hidden.
    window()->hide();
  } else if (id == "onWindowMinimize") {
    window()->minimize();
  } else if (id == "onWindowUnMaximize") {
    window()->unmaximize();
  } else if (id == "onWindowMaximize") {
    window()->maximize();
  } else if (id == "isMaximized") {
    co_return webviewOk(window()->isMaximized());
  }
  co_return webviewOk(true);
}

// ---- toasts, action sheet, addresses, clipboard

Task<Json> showToast(Json call) {
  std::string message = reqTextArg(call, "message");
  requireService(platform::current().dialogs, "dialogs").toast(message, platform::ToastKind::info, 3000);
  co_return webviewOk(true);
}

Task<Json> showModalActionSheet(Json call) {
  auto actions = optListArg(call, "actions");
  if (!actions) throw CommandArgumentError("Invalid argument \"actions\": expected list, got nothing");
  auto title = optTextArg(call, "title");
  // The look of the sheet is the platform's: destructive actions are read
  // (and must be booleans) but shown like the others.
  std::vector<std::string> items;
  // `keys` runs parallel to `items`: both get one entry per action, in the same order, so the
  // index chosen in the sheet leads back to the key. An action without a key adds a null to hold
  // its place; leaving it out would shift the answers of the later ones.
  std::vector<Json> keys;
  for (const auto& action : *actions) {
    if (!action.is_object()) {
      throw CommandArgumentError(std::string("Invalid argument \"actions\": expected maps, got ") +
                                 jsonKindName(action));
    }
    items.push_back(reqTextArg(action, "label"));
    optBoolArg(action, "isDestructiveAction");
    auto key = action.find("key");
    keys.push_back(key == action.end() ? Json() : *key);
  }
  std::shared_ptr<platform::Dialogs> dialogs = platform::current().dialogs;
  requireService(dialogs, "dialogs");
  std::string cancel = t().cancel();
  std::string heading = title.value_or("");
  // The lambda holds copies, among them a shared pointer to the dialogs, so the object stays alive
  // while the sheet is open even if the platform's own pointer is replaced.
  auto start = [dialogs, heading, items, cancel](platform::Completion<std::optional<int>> done) {
    dialogs->actionSheet(heading, items, cancel, std::move(done));
  };
  std::optional<int> chosen = co_await awaitPlatform<std::optional<int>>(start);
  // No choice, or an index outside the list, replies null. The index is tested before it is used
  // because it comes from the platform. With two actions, 0 and 1 give their keys, and -1 or 2
  // gives null.
  if (!chosen || *chosen < 0 || std::size_t(*chosen) >= keys.size()) co_return webviewOk(nullptr);
  co_return webviewOk(keys[std::size_t(*chosen)]);
}

// Only addresses that a browser or a mail program should get leave the app.
Task<Json> openUrl(Json call) {
  std::string url = textArg(call, "url");
  if (url.empty()) co_return webviewReply(std::string("url is required"), false);
  co_await openUrlByLaunch(url);
  co_return webviewOk(true);
}

void putTextOnClipboard(const std::string& text) {
  auto& clipboard = requireService(platform::current().clipboard, "clipboard");
  // Not awaited: the page goes on at once.
  clipboard.setText(text, [](std::exception_ptr error) {
    if (error) loger().error("copy text to clipboard failed", error);
  });
}

// A text argument that may be absent: nullopt then (and for null).
std::optional<std::string> optionalTextForm(const Json& call, std::string_view key) {
  auto it = call.find(key);
  if (it == call.end() || it->is_null()) return std::nullopt;
  return textForm(*it);
}

// A decrypted image reaches the clipboard only after the device's owner
// authenticated, as the page-file route and the download ask for a secure
// page's files. Remote images are never decrypted and need nothing.
Task<void> requireOwnerForDecryptedImage(const std::string& image) {
  if (image.starts_with("http://") || image.starts_with("https://")) co_return;
  std::string uid = co_await getCurrentUid();
  bool authed = co_await deviceAuth().checkAuthWithCache(60, false, uid, true);
  if (!authed) throw PlainException("device auth failed");
}

Task<Json> copy(Json call) {
  std::string image = textArg(call, "image");
  // An image takes precedence over a text given in the same call. With neither, the empty text is
  // put on the clipboard.
  if (image.empty()) {
    putTextOnClipboard(textArg(call, "text"));
    co_return webviewOk(true);
  }
  bool decrypt = boolArg(call, "decrypt");
  // The owner is asked before the image is loaded, so a refusal throws while nothing has been read
  // or decrypted yet.
  if (decrypt) co_await requireOwnerForDecryptedImage(image);
  std::optional<Bytes> bytes = co_await loadImageBytes(image, decrypt);
  if (!bytes || bytes->empty()) co_return webviewReply(std::string("image not found"), false);
  auto filename = optionalTextForm(call, "filename");
  auto mimeType = optionalTextForm(call, "mimeType");
  bool copied = co_await copyImageBytesToClipboard(std::move(*bytes), filename, mimeType);
  if (!copied) co_return webviewReply(std::string("copy image failed"), false);
  co_return webviewOk(true);
}

// ---- pickers and the camera

int pickCount(const Json& call, std::string_view key) {
  // The count is capped before it is narrowed to int. A request for 3000000000 becomes 2147483647
  // instead of wrapping to a negative number, and `countArg` has already made it at least 1.
  return static_cast<int>(std::min<std::int64_t>(countArg(call, key), std::numeric_limits<int>::max()));
}

Task<Json> pickerImage(Json call) {
  std::string pageId = textArg(call, "page_id");
  // The page id is checked before the picker opens, so the user is not asked to choose images that
  // could not be attached to a page. The camera and file actions below do the same.
  if (pageId.empty()) co_return webviewError("page_id is required");
  Json assets = co_await pickImages(pageId, pickCount(call, "size"));
  co_return webviewOk(std::move(assets));
}

Task<Json> captureMediaAction(Json call) {
  std::string pageId = textArg(call, "page_id");
  std::string mediaType = optionalTextForm(call, "mediaType").value_or("image");
  if (pageId.empty()) co_return webviewError("page_id is required");
  Json assets = co_await captureMedia(mediaType, pageId);
  co_return webviewOk(std::move(assets));
}

Task<Json> pickerFile(Json call) {
  std::string pageId = textArg(call, "page_id");
  if (pageId.empty()) co_return webviewError("page_id is required");
  bool encrypt = boolArg(call, "encrypt");
  Json assets = co_await pickFiles(encrypt, pageId, pickCount(call, "maxSize"));
  co_return webviewOk(std::move(assets));
}

// ---- saving files

struct DownloadPayload {
  // The content as it will be written, already decrypted for a secure page, with the name that the
  // save dialog suggests.
  Bytes bytes;
  std::string name;
};

constexpr std::string_view kPageFilePath = "/_vellari_pagelocalfile";

std::string queryValue(const CustomSchemeUrlParts& parts, const char* key) {
  auto it = parts.queryParameters.find(key);
  return it == parts.queryParameters.end() ? std::string() : it->second;
}

Task<std::optional<Bytes>> readPageFile(std::string pageId, std::string assetId) {
  // Both ids become path components: "../" or a "/" would leave the page's
  // directory.
  requireSafePathComponent(pageId, "pageId");
  requireSafePathComponent(assetId, "assetId");
  std::optional<std::string> id = pageId;
  std::vector<PageModel> pages = co_await queryPagesDB(id);
  if (pages.empty()) co_return std::nullopt;
  const PageModel& page = pages.front();
  // The directory is built from the stored page row, not from the address. An unknown page or a
  // missing file gives nullopt, which the caller reports as "local file not found".
  std::string dir = co_await localPathService().getPageAssetsDirPath(page.uid, page.id);
  std::optional<std::string> stored = readFileIfExists(dir + "/" + assetId);
  if (!stored) co_return std::nullopt;
  Bytes bytes(stored->begin(), stored->end());
  // Pages of this type keep their files encrypted. The file is looked up first, so a missing one
  // does not ask the owner to authenticate, but its bytes leave this function only after the check
  // has passed and they were decrypted with the account's secret.
  if (page.type == "secdocs") {
    std::string uid = co_await getCurrentUid();
    bool authed = co_await deviceAuth().checkAuthWithCache(60, false, uid, true);
    if (!authed) throw PlainException("device auth failed");
    std::string secret = co_await queryUserSecretDB();
    bytes = fasterDecryptBytes(std::move(bytes), secret);
  }
  co_return bytes;
}

Task<std::optional<DownloadPayload>> loadDownloadPayload(std::string name, std::string url) {
  std::optional<Bytes> bytes;
  if (url.starts_with("http://") || url.starts_with("https://")) {
    HttpClient client;
    auto request = HttpRequest::make("GET", url);
    request.responseType = ResponseType::bytes;
    HttpResponse response = co_await client.send(std::move(request));
    // An empty remote body leaves `bytes` unset and counts as not found. A page file of length
    // zero is different: it comes back as a present, empty value and can be saved.
    if (!response.body.empty()) bytes = Bytes(response.body.begin(), response.body.end());
  } else {
    CustomSchemeUrlParts parts = parseCustomSchemeUrl(url);
    if (parts.path.starts_with(kPageFilePath)) {
      bytes = co_await readPageFile(queryValue(parts, "pageId"), queryValue(parts, "assetId"));
    }
  }
  if (!bytes) co_return std::nullopt;
  co_return DownloadPayload{std::move(*bytes), std::move(name)};
}

Task<Json> downloadLocalFile(Json call) {
  std::string url = textArg(call, "url");
  auto nameIt = call.find("name");
  std::string name = nameIt == call.end() || nameIt->is_null() ? getTimeNow() : textForm(*nameIt);
  if (url.empty()) co_return webviewError("url is required");
  // The content is loaded before the dialog opens, so a missing file or a refused authentication
  // ends the call before the user has picked a place.
  std::optional<DownloadPayload> payload = co_await loadDownloadPayload(name, url);
  if (!payload) co_return webviewError("local file not found");

  std::shared_ptr<platform::FilePicker> picker = platform::current().filePicker;
  requireService(picker, "filePicker");
  // The dialog's title is in the app's language ("Save File" in English).
  platform::SaveOptions options{.title = t().host_dialog_save_title(), .suggestedName = payload->name};
  auto start = [picker, options](platform::Completion<std::optional<std::string>> done) {
    picker->saveFile(options, std::move(done));
  };
  std::optional<std::string> path = co_await awaitPlatform<std::optional<std::string>>(start);
  // Closing the dialog without a path is no error: the reply is false. A failed write is caught
  // below and answered with the text of its exception.
  if (!path) co_return webviewOk(false);
  try {
    writeFileAtomically(*path, std::string(payload->bytes.begin(), payload->bytes.end()));
  } catch (const std::exception& e) {
    co_return webviewError(e.what());
  }
  co_return webviewOk(true);
}

// ---- device-owner authentication and the text cipher

Task<Json> checkDeviceAuth(Json call) {
  bool useCache = boolArg(call, "useCache");
  bool onlyCheck = boolArg(call, "onlyCheck");
  std::int64_t expiredSeconds = expiredSecondsArg(call);
  std::string uid = co_await getCurrentUid();
  // The two flags stand on either side of the uid and are both bool, so swapping them would still
  // compile. A failed authentication is a normal reply with false, not an error.
  bool ok = co_await deviceAuth().checkAuthWithCache(expiredSeconds, onlyCheck, uid, useCache);
  co_return webviewOk(ok);
}

// "content" is required and must be a text; the key is the current account's
// secret, read at each call.
Task<Json> encryptText(Json call) {
  std::string content = reqTextArg(call, "content");
  std::string secret = co_await queryUserSecretDB();
  co_return webviewOk(encrypt(content, secret));
}

// A text that is no cipher text of this secret comes back as it was given.
Task<Json> decryptText(Json call) {
  std::string content = reqTextArg(call, "content");
  std::string secret = co_await queryUserSecretDB();
  co_return webviewOk(decrypt(content, secret));
}

}  // namespace

Task<Json> execAppActions(Json args, std::shared_ptr<SyncStatePort> syncState) {
  // The table contains this call's `syncState`, so it is built anew for each call and lives in
  // this coroutine's frame. Awaiting the command here, instead of returning its task, keeps the
  // table alive until the command has finished.
  const CommandGroup group{
      .logText = "webview call execAppActions error",
      .actions =
          {
              {"fetchService", fetchService},
              {"getAppConfig", getAppConfig},
              {"getAppReleases", getAppReleases},
              {"querySyncState", bindAction(&querySyncState, syncState)},
              {"changeLocale", changeLocale},
              {"reloadApp", reloadApp},
              {"windowManagement", windowManagement},
              {"showToast", showToast},
              {"openUrl", openUrl},
              {"checkForUpdates", checkForUpdates},
              {"copy", copy},
              {"showModalActionSheet", showModalActionSheet},
              {"pickerImage", pickerImage},
              {"captureMedia", captureMediaAction},
              {"pickerFile", pickerFile},
              {"downloadLocalFile", downloadLocalFile},
              {"checkDeviceAuth", checkDeviceAuth},
              {"encrypt", encryptText},
              {"decrypt", decryptText},
          },
  };
  Json reply = co_await runCommandGroup(group, std::move(args));
  co_return reply;
}

// With a null state `querySyncState` fails, and the other actions work as usual.
Task<Json> execAppActions(Json args) { return execAppActions(std::move(args), nullptr); }

}  // namespace vellari
