/*
 * Reads and writes OneDrive items by path, with each address built from a drive root chosen once
 * in the constructor. The three reads share downloadContent and differ in how they turn its reply
 * into a result. Both writes create the parent folders first, then send one PUT for content up to
 * singleRequestMax, or else open an upload session and send slices in file order until the drive
 * answers 200 or 201. Item requests go through authorizedRequest, while session creation and
 * slices use the checked calls directly.
 */
#include "plugins/onedrive/onedrive_client.h"

#include "plugins/cloud_drive/drive_requests.h"
#include "plugins/common/checked_request.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"


namespace vellari {

namespace {

// 202 is left out on purpose: it accepts a slice but leaves the file incomplete.
bool finished(int status) { return status == 200 || status == 201; }

std::set<int> sliceStatuses() { return {200, 201, 202}; }

DriveRequest download(const std::optional<ChannelResponseType>& kind) {
  DriveRequest options;
  options.responseType = downloadType(kind);
  // 404 is let through as a reply so that a missing file becomes an empty result instead of an
  // error.
  options.allowedStatusCodes.insert(404);
  return options;
}

// A folder made unless it exists (409).
DriveRequest newFolder(const std::string& name) {
  DriveRequest options;
  options.headers.add("content-type", "application/json");
  // The "fail" behaviour makes a taken name answer 409, so the drive neither replaces the folder
  // nor makes a renamed second one.
  options.json = Json{{"name", name}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}};
  options.allowedStatusCodes.insert(409);
  // A repeat after a lost reply finds the folder made: 409, as wanted.
  options.repeatable = true;
  return options;
}

DriveRequest contentUpload(std::string bytes) {
  DriveRequest options;
  options.headers.add("content-type", "application/octet-stream");
  // The bytes are moved into the shared body, so a large file is not held twice here.
  options.body = std::make_shared<const std::string>(std::move(bytes));
  options.responseType = ResponseType::plain;
  return options;
}

DriveRequest sessionRequest(HttpHeaders auth) {
  DriveRequest options;
  options.headers = std::move(auth);
  options.headers.add("content-type", "application/json");
  // With "replace", a session for a path that already has a file overwrites it, so a second upload
  // is an update.
  options.json = Json{{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}};
  return options;
}


}  // namespace

const ConfigTable<OneDriveOptions>& oneDriveConfigKeys() {
  // Built once on first use and shared afterwards. The rows start from the common OAuth keys, and
  // the drive's own keys are appended.
  static const ConfigTable<OneDriveOptions> table = [] {
    ConfigTable<OneDriveOptions> rows = oauthDriveConfigKeys<OneDriveOptions>(oneDriveOAuthProfile());
    rows.push_back({{"driveId"}, &OneDriveOptions::driveId});
    rows.push_back({{"useAppFolder", "useAppDataFolder"}, &OneDriveOptions::useAppFolder});
    return rows;
  }();
  return table;
}

OneDriveClient::OneDriveClient(const Json& config, OneDriveHosts hosts, OneDriveLimits limits)
    : OneDriveClient(readDriveOptions(config, oneDriveConfigKeys()), std::move(hosts), limits) {}

// The base is initialized before the members, so hosts.identity is read before hosts is moved into
// hosts_. The options are passed on without a move because the body still reads them.
OneDriveClient::OneDriveClient(OneDriveOptions options, OneDriveHosts hosts, OneDriveLimits limits)
    : OAuthDriveClient(options, oneDriveOAuthProfile(hosts.identity)), hosts_(std::move(hosts)), limits_(limits) {
  // The paths added below begin with "/", so a base ending in "/v1.0/" would otherwise give
  // "/v1.0//me". One slash is removed, not a run of them.
  if (hosts_.graph.ends_with("/")) hosts_.graph.pop_back();
  const std::optional<std::string>& driveId = options.driveId;
  // A set flag decides first: true picks the app folder even when a drive is named. Unset, it
  // falls back to "no driveId", so a named drive gives that drive and no name gives the app
  // folder. The user's own root needs an explicit false and no driveId.
  if (options.useAppFolder.value_or(!driveId.has_value())) {
    driveRoot_ = hosts_.graph + "/me/drive/special/approot";
  } else if (driveId) {
    // The id is one path segment, whatever it holds.
    driveRoot_ = hosts_.graph + "/drives/" + encodeUriComponent(*driveId) + "/root";
  } else {
    driveRoot_ = hosts_.graph + "/me/drive/root";
  }
}

std::string OneDriveClient::driveRootPath() const { return driveRoot_; }

// "docs/a.txt" becomes "<root>:/docs/a.txt:", where the closing colon lets a caller append
// "/content" or "/children". The root itself takes no colons, so an empty path returns it bare.
std::string OneDriveClient::itemPath(std::string_view path, bool alreadyNormalized) const {
  const std::string normalized = alreadyNormalized ? trimSlashes(path) : normalizePath(path);
  if (normalized.empty()) return driveRootPath();
  return driveRootPath() + ":/" + encodePathSegments(normalized) + ":";
}

Task<std::optional<HttpResponse>> OneDriveClient::downloadContent(const std::string& path, DriveRequest options) {
  // The drive answers with a redirect to the content, which the HTTP client
  // follows (without the token once the address leaves Graph's origin).
  HttpResponse response = co_await authorizedRequest("GET", itemPath(path) + "/content", std::move(options));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  // A redirect that was not followed carries no content: it is no file.
  ensureNotRedirect(response, "GET", response.url);
  co_return response;
}

Task<std::optional<Bytes>> OneDriveClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  DriveRequest options = download(responseType);
  std::optional<HttpResponse> reply = co_await downloadContent(path, std::move(options));
  co_return downloadedBody(std::move(reply));
}

Task<bool> OneDriveClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  DriveRequest options = download(ChannelResponseType::bytes);
  // The sink is copied into the request, not moved, because streamedReply still uses it after the
  // download.
  options.bodySink = sink;
  std::optional<HttpResponse> reply = co_await downloadContent(path, std::move(options));
  co_return streamedReply(reply, *sink);
}

Task<std::optional<Bytes>> OneDriveClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  // A byte range names its last byte, so it cannot express zero bytes. The empty answer comes
  // without a request, even if no file is at the path.
  if (length == 0) co_return Bytes();
  DriveRequest options = download(ChannelResponseType::bytes);
  options.headers.add("range", byteRangeHeader(offset, length));
  // 416 answers a range that starts past the end of the file; it is passed on for downloadedRange
  // to interpret.
  options.allowedStatusCodes.insert(416);
  std::optional<HttpResponse> reply = co_await downloadContent(path, std::move(options));
  co_return downloadedRange(std::move(reply), offset, length);
}

// For "a/b/c.txt" this posts "a" under the root, then "b" under "a"; the last segment is the file
// and is not made. Each request is awaited before the next because a folder needs its parent to
// exist.
Task<void> OneDriveClient::ensureParentDirs(const std::string& path) {
  const auto segments = pathSegments(normalizePath(path));
  std::string before;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty path.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string parent = before.empty() ? driveRootPath() : itemPath(before, true);
    DriveRequest options = newFolder(segments[i]);
    co_await authorizedRequest("POST", parent + "/children", std::move(options));
    before += (before.empty() ? "" : "/") + segments[i];
  }
}

Task<void> OneDriveClient::putObject(std::string path, Bytes content) {
  std::string bytes = textOfBytes(content);
  co_await ensureParentDirs(path);
  // The limit itself still fits one request: with the default, 262144000 bytes go in a single PUT
  // and 262144001 open a session.
  if (bytes.size() > limits_.singleRequestMax) {
    co_await uploadLargeObject(std::move(bytes), path);
    co_return;
  }
  DriveRequest options = contentUpload(std::move(bytes));
  co_await authorizedRequest("PUT", itemPath(path) + "/content", std::move(options));
}

Task<void> OneDriveClient::putFile(UploadSource localFile, std::string path) {
  co_await ensureParentDirs(path);
  // The size is taken once and serves both to choose the way of upload and as the total declared
  // with every slice.
  const std::uint64_t size = localFileSize(localFile);
  if (size > limits_.singleRequestMax) {
    co_await uploadLargeFile(localFile, path, size);
    co_return;
  }
  DriveRequest options = contentUpload(readLocalFile(localFile));
  co_await authorizedRequest("PUT", itemPath(path) + "/content", std::move(options));
}

Task<std::string> OneDriveClient::createUploadSession(const std::string& path) {
  // The session's creation carries the token but is not retried after 401.
  std::string token = co_await getAccessToken();
  DriveRequest options = sessionRequest(authHeaders(token));
  HttpResponse response = co_await checkedRequest("POST", itemPath(path) + "/createUploadSession", std::move(options));
  std::string session = replyText(response.data.value_or(Json()), "uploadUrl");
  // Without this address no slice could be sent, so the upload stops before any content leaves.
  if (session.empty()) throw ConfigStateError("OneDrive upload session URL is missing");
  co_return session;
}

// With 10 MiB slices, a body of 25 MiB goes out at offsets 0, 10 and 20 MiB with lengths 10, 10
// and 5. The caller sends only bodies above singleRequestMax here, so there is at least one byte
// and the loop runs.
Task<void> OneDriveClient::uploadLargeObject(std::string bytes, const std::string& path) {
  std::string session = co_await createUploadSession(path);
  const std::uint64_t total = bytes.size();
  int status = 0;
  // Every slice goes once; 200 or 201 ends the upload early.
  for (std::uint64_t offset = 0; offset < total && !finished(status); offset += limits_.sliceSize) {
    const std::uint64_t n = std::min<std::uint64_t>(limits_.sliceSize, total - offset);
    HttpRequest slice = sessionPieceRequest(session, offset, bytes.substr(offset, n), total);
    HttpResponse response = co_await checkedRequestUri(std::move(slice), sliceStatuses());
    status = response.statusCode;
  }
  // Only 200 or 201 says the drive holds the whole file.
  if (!finished(status)) throw ConfigStateError("OneDrive upload session was not completed");
}

Task<void> OneDriveClient::uploadLargeFile(const UploadSource& localFile, const std::string& path, std::uint64_t size) {
  std::string session = co_await createUploadSession(path);
  int status = 0;
  // A coroutine lambda reaches its captures through the lambda object, so send must stay a named
  // local that outlives each task it starts. Each chunk overwrites status, so the reply to the
  // last one decides whether the upload is complete.
  auto send = [&](std::uint64_t offset, int, std::string bytes) -> Task<void> {
    HttpRequest slice = sessionPieceRequest(session, offset, std::move(bytes), size);
    HttpResponse response = co_await checkedRequestUri(std::move(slice), sliceStatuses());
    status = response.statusCode;
  };
  co_await forEachFileChunk(localFile, send, limits_.sliceSize);
  if (!finished(status)) throw ConfigStateError("OneDrive upload session was not completed");
}

Task<void> OneDriveClient::delObject(std::string path) {
  DriveRequest options;
  options.responseType = ResponseType::plain;
  // An item that is already gone counts as deleted, so deleting twice does not fail.
  options.allowedStatusCodes.insert(404);
  co_await authorizedRequest("DELETE", itemPath(path), std::move(options));
}

// Files and folders share one form of item address, and deleting a folder item takes its contents
// with it.
Task<void> OneDriveClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
