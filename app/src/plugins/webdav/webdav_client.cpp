#include "plugins/webdav/webdav_client.h"

#include "plugins/common/byte_ranges.h"
#include "plugins/common/checked_request.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <functional>
#include <set>

namespace vellari {

// Folder addresses (each prefixed with the scope of one server and
// authorization) that are known to exist, and those of them this run made
// itself: a folder made by a MKCOL was empty then, so a folder below it
// that the run has not made (nor seen) is known to be missing.
struct WebDAVClient::FolderKnowledge {
  std::uint64_t run = 0;
  std::set<std::string> existing;
  std::set<std::string> made;

  static std::string parentOf(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
  bool exists(const std::string& folder) const { return existing.count(folder) > 0; }
  bool knownMissing(std::string folder) const {
    while (!existing.count(folder)) {
      std::string parent = parentOf(folder);
      if (parent.empty() || parent == folder) return false;
      if (made.count(parent)) return true;
      folder = std::move(parent);
    }
    return false;
  }
  void sawExisting(const std::string& folder) { existing.insert(folder); }
  void sawMade(const std::string& folder) {
    existing.insert(folder);
    made.insert(folder);
  }
  // Forgets `address` and everything below it.
  void forget(const std::string& address) {
    for (std::set<std::string>* set : {&existing, &made}) {
      for (auto it = set->lower_bound(address); it != set->end() && it->starts_with(address);) {
        if (it->size() == address.size() || (*it)[address.size()] == '/') {
          it = set->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

namespace {

// What the run under way knows of the WebDAV folders: the run makes a new
// client for every operation, so a client alone would learn them anew for
// every file. Only in memory, dropped when the next run begins.
std::shared_ptr<WebDAVClient::FolderKnowledge>& webDavRunFolders() {
  static auto* known = new std::shared_ptr<WebDAVClient::FolderKnowledge>();
  return *known;
}

bool isMissingParentStatus(int status) { return status == 409 || status == 404; }

// From this size on, a PUT into a folder not known to exist asks the server
// first (Expect: 100-continue): a refusal for a missing folder then comes
// before the body is sent, not after all of it.
constexpr std::uint64_t kAskBeforeSendingFrom = 1u << 20;

std::uint64_t davBodyLength(const HttpBody& body) {
  if (const auto* bytes = std::get_if<BytesBody>(&body)) return *bytes ? (*bytes)->size() : 0;
  if (const auto* file = std::get_if<FileBody>(&body)) {
    if (file->length) return *file->length;
    const std::uint64_t size = file->source.size();
    return size > file->offset ? size - file->offset : 0;
  }
  return 0;
}

}  // namespace

WebDAVClient::FolderKnowledge& WebDAVClient::folders() {
  const std::uint64_t run = ChannelRunScope::current();
  if (run == 0) {
    if (!ownFolders_) ownFolders_ = std::make_shared<FolderKnowledge>();
    return *ownFolders_;
  }
  auto& known = webDavRunFolders();
  if (!known || known->run != run) {
    known = std::make_shared<FolderKnowledge>();
    known->run = run;
  }
  return *known;
}

namespace {

const std::vector<std::string> kWebDavEndpointKeys = {"endpoint", "baseUrl", "url"};

// The configured address, else the channel's preset, else the stored one.
std::string baseAddress(const WebDavOptions& options, const std::optional<std::string>& presetAddress) {
  std::optional<std::string> base = options.endpoint;
  if (!base) base = presetAddress;
  if (!base && options.preset) base = webDavPresetAddress(*options.preset);
  if (!base) throw missingDriveConfig(kWebDavEndpointKeys);
  if (!base->empty() && base->back() == '/') base->pop_back();
  return *base;
}

}  // namespace

const ConfigTable<WebDavOptions>& webDavConfigKeys() {
  static const ConfigTable<WebDavOptions> table = {
      {{"baseDir", "rootPath"}, &WebDavOptions::baseDir},
      {kWebDavEndpointKeys, &WebDavOptions::endpoint},
      {{"preset", "provider"}, &WebDavOptions::preset},
      {{"accessToken", "bearerToken", "token"}, &WebDavOptions::accessToken},
      {{"username", "user"}, &WebDavOptions::username},
      {{"password", "appPassword"}, &WebDavOptions::password},
  };
  return table;
}

WebDAVClient::WebDAVClient(const Json& config, std::optional<std::string> presetAddress)
    : WebDAVClient(readDriveOptions(config, webDavConfigKeys()), std::move(presetAddress)) {}

WebDAVClient::WebDAVClient(const WebDavOptions& options, std::optional<std::string> presetAddress)
    : PathCloudDriveClient(options), endpoint_(baseAddress(options, presetAddress)), authHeaders_(authHeaders(options)) {
  // Another account on the same server may see another tree; the scope
  // keeps their folders apart without keeping the credentials.
  const std::string authorization = authHeaders_.get("authorization").value_or("");
  folderScope_ = std::to_string(std::hash<std::string>{}(authorization)) + " ";
}

HttpHeaders WebDAVClient::authHeaders(const WebDavOptions& options) {
  HttpHeaders headers;
  if (options.accessToken) {
    headers.add("authorization", "Bearer " + *options.accessToken);
    return headers;
  }
  if (options.username && options.password)
    headers.add("authorization", "Basic " + base64Encode(*options.username + ":" + *options.password));
  return headers;
}

std::string WebDAVClient::buildUri(std::string_view path, bool alreadyNormalized) const {
  const std::string normalized = alreadyNormalized ? trimSlashes(path) : normalizePath(path);
  return endpoint() + "/" + encodePathSegments(normalized);
}

DriveRequest WebDAVClient::request(ResponseType responseType) const {
  DriveRequest r;
  r.headers = authHeaders();
  r.responseType = responseType;
  return r;
}

Task<HttpResponse> WebDAVClient::makeFolder(const std::string& address) {
  DriveRequest mkcol = request(ResponseType::plain);
  mkcol.allowedStatusCodes = {404, 405, 409};
  HttpResponse response = co_await checkedRequest("MKCOL", address, std::move(mkcol));
  co_return response;
}

Task<void> WebDAVClient::ensureParentDirs(const std::vector<std::string>& folderAddresses) {
  const std::string scope = folderScope();
  // Walk up: `present` folders from the outermost on are there.
  std::size_t present = folderAddresses.size();
  std::optional<HttpResponse> outermostRefusal;
  while (present > 0) {
    const std::string& address = folderAddresses[present - 1];
    const std::string key = scope + address;
    if (folders().exists(key)) break;
    if (folders().knownMissing(key)) {
      --present;
      continue;
    }
    HttpResponse reply = co_await makeFolder(address);
    const int status = reply.statusCode;
    if (!isMissingParentStatus(status)) {
      if (status == 405) {
        folders().sawExisting(key);
      } else {
        folders().sawMade(key);
      }
      break;
    }
    if (present == 1) outermostRefusal = std::move(reply);
    --present;
  }
  if (outermostRefusal) {
    // Not even the outermost folder can be made: the base address is missing.
    checkReply(std::move(*outermostRefusal), "MKCOL", folderAddresses.front(), {});
  }
  // Then down, each folder below the one that is there.
  for (std::size_t i = present; i < folderAddresses.size(); ++i) {
    const std::string key = scope + folderAddresses[i];
    if (folders().exists(key)) continue;
    HttpResponse reply = co_await makeFolder(folderAddresses[i]);
    const int status = reply.statusCode;
    if (isMissingParentStatus(status)) checkReply(std::move(reply), "MKCOL", folderAddresses[i], {});
    if (status == 405) {
      folders().sawExisting(key);
    } else {
      folders().sawMade(key);
    }
  }
}

Task<void> WebDAVClient::putCreatingParents(const std::string& path, const DriveRequest& put) {
  const std::string normalized = normalizePath(path);
  const std::vector<std::string> segments = pathSegments(normalized);
  const std::string base = endpoint();
  const std::string address = base + "/" + encodePathSegments(normalized);
  std::vector<std::string> folderAddresses;
  std::string folder = base;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    folder += "/" + encodeUriComponent(segments[i]);
    folderAddresses.push_back(folder);
  }
  if (folderAddresses.empty()) {
    co_await checkedRequest("PUT", address, put);
    co_return;
  }
  const std::string parentKey = folderScope() + folderAddresses.back();
  if (folders().knownMissing(parentKey)) {
    co_await ensureParentDirs(folderAddresses);
    co_await checkedRequest("PUT", address, put);
    folders().sawExisting(parentKey);
    co_return;
  }
  DriveRequest first = put;
  first.allowedStatusCodes.insert({404, 409});
  if (!folders().exists(parentKey) && davBodyLength(put.body) >= kAskBeforeSendingFrom)
    first.headers.set("expect", "100-continue");
  HttpResponse response = co_await checkedRequest("PUT", address, std::move(first));
  if (!isMissingParentStatus(response.statusCode)) {
    folders().sawExisting(parentKey);
    co_return;
  }
  // The parent is missing, whatever the run thought of it.
  folders().forget(parentKey);
  co_await ensureParentDirs(folderAddresses);
  co_await checkedRequest("PUT", address, put);
}

Task<std::optional<Bytes>> WebDAVClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  const bool bytes = responseType == ChannelResponseType::bytes || responseType == ChannelResponseType::stream;
  DriveRequest get = request(bytes ? ResponseType::bytes : ResponseType::plain);
  get.allowedStatusCodes = {404};
  auto content = std::make_shared<Bytes>();
  if (bytes) get.bodyInto = content;
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  // Only a 2xx body goes to the buffer; any other reply let through keeps
  // its body in the response, which is handed on as the file.
  if (!bytes || response.statusCode < 200 || response.statusCode >= 300) co_return bytesOfText(response.body);
  co_return std::move(*content);
}

Task<bool> WebDAVClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  DriveRequest get = request(ResponseType::bytes);
  get.allowedStatusCodes = {404};
  get.bodySink = sink;
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return false;
  // Only a 2xx body streams; any other reply let through is the file as
  // getObject hands it on.
  if (response.statusCode < 200 || response.statusCode >= 300) feedWholeBody(*sink, response.body);
  co_return true;
}

Task<std::optional<Bytes>> WebDAVClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) co_return Bytes();
  DriveRequest get = request(ResponseType::bytes);
  get.headers.add("range", byteRangeHeader(offset, length));
  get.allowedStatusCodes = {404, 416};
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return bytesOfText(rangeOfReply(response.statusCode, std::move(response.body), offset, length));
}

Task<std::optional<std::vector<Bytes>>> WebDAVClient::getObjectRanges(std::string path,
                                                                       std::vector<ByteRange> ranges) {
  std::vector<std::optional<std::string>> got(ranges.size());
  const std::string header = multiRangeHeader(ranges);
  if (!header.empty()) {
    DriveRequest get = request(ResponseType::bytes);
    get.headers.add("range", header);
    get.allowedStatusCodes = {404, 416};
    HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
    if (classify(response) == ReplyClass::missing) co_return std::nullopt;
    if (response.statusCode == 416) {
      // Not one of the ranges begins inside the file.
      for (std::optional<std::string>& range : got) range.emplace();
    } else if (const std::optional<std::vector<ReplyPiece>> pieces = piecesOfRangedReply(std::move(response))) {
      for (std::size_t i = 0; i < ranges.size(); ++i) got[i] = rangeFromPieces(*pieces, ranges[i]);
    }
  }
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (got[i]) {
      out.push_back(bytesOfText(std::move(*got[i])));
      continue;
    }
    if (ranges[i].length == 0) {
      out.emplace_back();
      continue;
    }
    std::optional<Bytes> alone = co_await getObjectRange(path, ranges[i].offset, ranges[i].length);
    if (!alone) co_return std::nullopt;
    out.push_back(std::move(*alone));
  }
  co_return out;
}

Task<void> WebDAVClient::putObject(std::string path, Bytes content) {
  std::string bytes = textOfBytes(content);
  DriveRequest put = request(ResponseType::plain);
  put.headers.add("content-type", "application/octet-stream");
  put.body = std::make_shared<const std::string>(std::move(bytes));
  co_await putCreatingParents(path, put);
}

Task<void> WebDAVClient::putFile(UploadSource localFile, std::string path) {
  const std::uint64_t length = localFileSize(localFile);
  DriveRequest put = request(ResponseType::plain);
  put.headers.add("content-type", "application/octet-stream");
  put.headers.add("content-length", std::to_string(length));
  put.body = FileBody{localFile, 0, length};
  co_await putCreatingParents(path, put);
}

Task<void> WebDAVClient::delObject(std::string path) {
  DriveRequest del = request(ResponseType::plain);
  del.allowedStatusCodes = {404};
  const std::string address = buildUri(path);
  co_await checkedRequest("DELETE", address, std::move(del));
  folders().forget(folderScope() + address);
}

Task<void> WebDAVClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
