/*
 * Stores files from the platform's picker or camera as assets of a page, loads image bytes back by
 * address, and puts image bytes on the clipboard. Picked and captured files alike end in
 * persistLocalFile, which writes one file named by a fresh asset id and returns its description.
 * That description does not say whether the bytes were encrypted, so the caller has to remember it
 * and pass the matching `decrypt` to loadImageBytes. Both directions take the secret from
 * queryUserSecretDB. Storing raises its failures, while loadImageBytes and
 * copyImageBytesToClipboard log theirs and give an empty result or false.
 */
#include "utils/file/page_files.h"

#include "components/webview/utils/utils.h"
#include "models/page_model.h"
#include "net/http_client.h"
#include "runtime/attempt.h"
#include "runtime/await_platform.h"
#include "services/database/page.h"
#include "services/database/user.h"
#include "services/pathservice/local.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/file/mime_lookup.h"
#include "utils/plain_exception.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace vellari {

namespace {

namespace fs = std::filesystem;

std::string lastPathSegment(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fileSegmentByPathRules(const std::string& path) {
  return fs::path(path).filename().string();
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The whole regular file, or nullopt when it does not exist.
std::optional<Bytes> readRegularFile(const std::string& path) {
  // stat follows links, so a link to a regular file passes, while a directory or a pipe is turned
  // away before it is opened. The file can still vanish before the read, hence the second check
  // below.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readFileIfExists(path);
  if (!text) return std::nullopt;
  return toBytes(*text);
}

// A size that cannot be read counts as 0 instead of raising; whether the file can be stored is
// decided later by the read in persistLocalFile.
std::int64_t fileLength(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

Task<Json> storeAll(std::vector<std::string> paths, std::string pageId, int maxCount,
                    bool encrypt) {
  Json out = Json::array();
  // Clamped before the cast, since -1 as size_t would be a huge limit. With maxCount 3 and five
  // paths, the first three are stored.
  const std::size_t limit = static_cast<std::size_t>(std::max(maxCount, 0));
  for (std::size_t i = 0; i < paths.size() && i < limit; ++i) {
    PickedFile file{paths[i], fileSegmentByPathRules(paths[i]), fileLength(paths[i])};
    Json asset = co_await persistPickedFile(pageId, std::move(file), encrypt);
    out.push_back(std::move(asset));
  }
  co_return out;
}

Task<std::vector<std::string>> askPicker(platform::PickKind kind, int maxCount) {
  auto& picker = requireService(platform::current().filePicker, "filePicker");
  platform::PickOptions options;
  options.kind = kind;
  // The picker learns only "one" or "several", not the number, so storeAll has to enforce maxCount
  // on what comes back.
  options.multiple = maxCount > 1;
  auto paths = co_await awaitPlatform<std::vector<std::string>>(
      [&](platform::Completion<std::vector<std::string>> done) {
        picker.pickFiles(options, std::move(done));
      });
  co_return paths;
}

// Decodes %XX escapes; nullopt for a broken escape or an escaped NUL.
std::optional<std::string> percentDecodePath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // A NUL would end the path early in C calls such as stat, which would then see a different
    // file from the one named.
    if (c == '\0') return std::nullopt;
    out += c;
    // Together with the loop's own step this passes the whole escape. Decoded characters are not
    // looked at again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

// The local path of a file address without host (or with "localhost").
std::optional<std::string> fileUrlPath(const std::string& source) {
  std::string rest = source.substr(std::string_view("file://").size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  if (!host.empty() && !equalsIgnoreCaseAscii(host, "localhost")) return std::nullopt;
  std::string path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the name:
  // "/a%3Fb.png?x=1" gives "/a?b.png".
  path = path.substr(0, path.find_first_of("?#"));
  return percentDecodePath(path);
}

// True when `path`, with every link resolved, lies inside `root`.
bool isInsideDirectory(const std::string& path, const std::string& root) {
  std::error_code ec;
  // canonical resolves ".." as well as links and fails for a path that does not exist, so a
  // missing file counts as outside.
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  // Compared component by component, not as text: "/data/app2/x" starts with the text "/data/app"
  // but differs at the third component. The root itself does not count as inside.
  auto [rootEnd, pathPos] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  return rootEnd == base.end() && pathPos != real.end();
}

Task<std::optional<Bytes>> loadPageFile(const CustomSchemeUrlParts& parts, bool decrypt) {
  auto pageId = parts.queryParameters.find("pageId");
  auto assetId = parts.queryParameters.find("assetId");
  if (pageId == parts.queryParameters.end() || assetId == parts.queryParameters.end() ||
      pageId->second.empty() || assetId->second.empty()) {
    co_return std::nullopt;
  }
  // Both ids become path components: "../" or a "/" would reach other files.
  requireSafePathComponent(pageId->second, "pageId");
  requireSafePathComponent(assetId->second, "assetId");
  // The account comes from the current login and not from the address, so an address cannot choose
  // another account's files.
  std::string uid = co_await getCurrentUid();
  // Named, not created: a read leaves no directories behind.
  std::string base = co_await localPathService().getBasePath(uid);
  // This layout has to match the directory persistLocalFile writes to, or stored assets would not
  // be found.
  auto bytes = readRegularFile(base + "/pages/" + pageId->second + "/assets/" + assetId->second);
  if (!bytes) co_return std::nullopt;
  Bytes out = co_await decryptFileBytesIfNeeded(std::move(*bytes), decrypt);
  co_return out;
}

Task<std::optional<Bytes>> loadLocalFile(const std::string& source, bool decrypt) {
  auto path = fileUrlPath(source);
  if (!path) co_return std::nullopt;
  // Only the app's own files: an address from the page must not read the
  // user's other files.
  std::string root = co_await localPathService().getAppDocumentsDirectory();
  // A missing file ends here too, because its path cannot be resolved.
  if (!isInsideDirectory(*path, root)) {
    loger().error("load image bytes refused a file outside the app's directory");
    co_return std::nullopt;
  }
  auto bytes = readRegularFile(fs::canonical(*path).string());
  if (!bytes) co_return std::nullopt;
  Bytes out = co_await decryptFileBytesIfNeeded(std::move(*bytes), decrypt);
  co_return out;
}

// Chooses the loader by the address's prefix. Failures of the download, the id checks or the
// decryption pass through to loadImageBytes, which turns them into nullopt.
Task<std::optional<Bytes>> loadImageBytesOrThrow(std::string source, bool decrypt) {
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    HttpClient client;
    HttpRequest request = HttpRequest::make("GET", source);
    request.responseType = ResponseType::bytes;
    HttpResponse response = co_await client.send(std::move(request));
    if (response.body.empty()) co_return std::nullopt;
    co_return toBytes(response.body);
  }
  if (source.rfind("file://", 0) == 0) {
    auto bytes = co_await loadLocalFile(source, decrypt);
    co_return bytes;
  }
  CustomSchemeUrlParts parts = parseCustomSchemeUrl(source);
  if (parts.path.rfind(kPageLocalFilePath, 0) == 0) {
    auto bytes = co_await loadPageFile(parts, decrypt);
    co_return bytes;
  }
  co_return std::nullopt;
}

struct ClipboardFormat {
  std::string_view type;
  std::string_view clipboardType;
};

// The array size must equal the number of rows. A spare row would have an empty `type`, which
// would match the empty type resolveClipboardImageFormat holds when it knows nothing, and give an
// empty clipboard type instead of image/png.
constexpr std::array<ClipboardFormat, 10> kClipboardFormats{{
    {"image/png", "image/png"},
    {"image/jpeg", "image/jpeg"},
    {"image/jpg", "image/jpeg"},
    {"image/gif", "image/gif"},
    {"image/webp", "image/webp"},
    {"image/bmp", "image/bmp"},
    {"image/tiff", "image/tiff"},
    {"image/svg+xml", "image/svg+xml"},
    {"image/heic", "image/heic"},
    {"image/heif", "image/heif"},
}};

}  // namespace

// The page lookup, the read and the encryption all come before the write, so a failure in any of
// them leaves no asset file behind.
Task<Json> persistLocalFile(std::string name, std::int64_t size, std::string pageId,
                            std::string sourcePath, bool encrypt,
                            std::optional<std::string> mimeTypeFallback) {
  if (sourcePath.empty()) throw PlainException("file path not found");
  std::vector<PageModel> pages = co_await queryPagesDB(pageId);
  if (pages.empty()) throw PlainException("page not found");
  // Refers into `pages`, which must stay alive and unchanged until the asset directory is asked
  // for below.
  const PageModel& page = pages.front();

  std::string assetId = genStrID();
  if (name.empty()) name = lastPathSegment(sourcePath);
  // The display name decides first, then the source path, then the caller's fallback: "photo" from
  // "/tmp/a.png" gives image/png. The bytes are not examined.
  std::optional<std::string> mimeType = mimeTypeForExtension(name);
  if (!mimeType) mimeType = mimeTypeForExtension(sourcePath);
  if (!mimeType) mimeType = mimeTypeFallback;

  auto source = readFileIfExists(sourcePath);
  if (!source) {
    throw std::filesystem::filesystem_error("cannot read the picked file", sourcePath,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::string stored;
  if (encrypt) {
    std::string secret = co_await queryUserSecretDB();
    Bytes cipher = fasterEncryptBytes(toBytes(*source), secret);
    stored.assign(cipher.begin(), cipher.end());
  } else {
    stored = std::move(*source);
  }
  std::string dir = co_await localPathService().getPageAssetsDirPath(page.uid, page.id);
  // The file name is the bare asset id without an extension, so the type and the original name
  // live only in the description.
  writeFileAtomically(dir + "/" + assetId, stored);

  Json asset = Json::object();
  asset["id"] = assetId;
  asset["url"] = pageLocalFileUrl(pageId, assetId);
  asset["filename"] = name;
  // This is the size the caller passed in, not the length of the stored bytes, which encryption
  // may change.
  asset["filesize"] = size;
  asset["mimeType"] = mimeType.value_or("");
  asset["name"] = name;
  asset["size"] = size;
  co_return asset;
}

Task<Json> persistPickedFile(std::string pageId, PickedFile file, bool encrypt) {
  if (!file.path || file.path->empty()) throw PlainException("file path not found");
  // No fallback type is given, so a file whose name and path lack a known extension gets an empty
  // mimeType.
  Json asset = co_await persistLocalFile(file.name, file.size, std::move(pageId), *file.path, encrypt);
  co_return asset;
}

Task<Json> pickFiles(bool encrypt, std::string pageId, int maxCount) {
  // With maxCount 0 the dialog still opens, for a single file, and nothing is stored.
  auto paths = co_await askPicker(platform::PickKind::any, maxCount);
  Json out = co_await storeAll(paths, std::move(pageId), maxCount, encrypt);
  co_return out;
}

Task<Json> pickImages(std::string pageId, int maxCount) {
  auto paths = co_await askPicker(platform::PickKind::image, maxCount);
  Json out = co_await storeAll(paths, std::move(pageId), maxCount, false);
  co_return out;
}

Task<Json> captureMedia(std::string mediaType, std::string pageId) {
  auto& picker = requireService(platform::current().filePicker, "filePicker");
  // Any other value, an empty one included, takes a photo.
  const bool video = toLowerAscii(trimAscii(mediaType)) == "video";
  auto captured = co_await awaitPlatform<std::optional<std::string>>(
      [&](platform::Completion<std::optional<std::string>> done) {
        if (video) {
          picker.takeVideo(std::move(done));
        } else {
          picker.takePhoto(std::move(done));
        }
      });
  if (!captured || captured->empty()) co_return Json::array();
  std::string name = lastPathSegment(*captured);
  if (name.empty()) name = fileSegmentByPathRules(*captured);
  std::int64_t size = fileLength(*captured);
  // Only a fallback: a capture whose extension is known keeps that type, so a ".mov" file is
  // stored as video/quicktime.
  std::string mimeType = video ? "video/mp4" : "image/jpeg";
  Json asset = co_await persistLocalFile(name, size, std::move(pageId), *captured, false, std::move(mimeType));
  co_return Json::array({std::move(asset)});
}

Task<std::optional<Bytes>> loadImageBytes(std::string source, bool decrypt) {
  // Moves `source` away, so it may run only once.
  auto load = [&] { return loadImageBytesOrThrow(std::move(source), decrypt); };
  auto bytes = co_await attempt(load);
  if (bytes.ok()) co_return std::move(bytes).value();
  loger().error("load image bytes failed", bytes.error());
  co_return std::nullopt;
}

Task<Bytes> decryptFileBytesIfNeeded(Bytes bytes, bool decrypt) {
  if (!decrypt) co_return bytes;
  std::string secret = co_await queryUserSecretDB();
  try {
    // `bytes` is not moved here because the full cipher below needs it again when this one fails.
    Bytes plain = fasterDecryptBytes(bytes, secret);
    co_return plain;
  } catch (...) {
    loger().error("decrypt image bytes failed", std::current_exception());
  }
  // A failure of this second cipher is not caught here and reaches the caller.
  co_return decryptBytes(bytes, secret);
}

std::string resolveClipboardImageFormat(const std::optional<std::string>& fileName,
                                        const std::optional<std::string>& mimeType) {
  std::string type;
  // A MIME type that is not blank wins even when the table lacks it: "application/pdf" with
  // "a.jpg" gives image/png, not image/jpeg.
  if (mimeType && !trimAscii(*mimeType).empty()) {
    type = toLowerAscii(trimAscii(*mimeType));
  } else if (fileName && !fileName->empty()) {
    type = toLowerAscii(mimeTypeForExtension(*fileName).value_or(""));
  }
  for (const auto& format : kClipboardFormats) {
    if (format.type == type) return std::string(format.clipboardType);
  }
  return "image/png";
}

Task<bool> copyImageBytesToClipboard(Bytes bytes, std::optional<std::string> fileName,
                                     std::optional<std::string> mimeType) {
  // A coroutine lambda keeps its captures in the closure object and not in its frame, so the
  // closure is a named local that outlives the awaited task. The clipboard is fetched inside it so
  // that a failure there is logged as well.
  auto copy = [&]() -> Task<void> {
    auto& clipboard = requireService(platform::current().clipboard, "clipboard");
    std::string type = resolveClipboardImageFormat(fileName, mimeType);
    co_await awaitPlatformVoid([&](platform::VoidCompletion done) {
      clipboard.setImage(bytes, type, std::move(done));
    });
  };
  Attempt<void> copied = co_await attempt(copy);
  if (copied.ok()) co_return true;
  loger().error("copy image to clipboard failed", copied.error());
  co_return false;
}

}  // namespace vellari
