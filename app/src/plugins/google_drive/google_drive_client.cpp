/*
 * Turns slash-separated paths into Drive item ids, then reads, writes or deletes by id. Reads and
 * deletes go through resolveFileId, which walks down with findChild and stops at the first missing
 * segment. Writes go through ensureParentFolder, which creates the folders that are missing, and
 * then look up the last segment to choose between creating a file and replacing one. putFile picks
 * a single request or a resumable session by size; the session has to be opened before its pieces
 * are sent. No ids are kept between operations, so each one repeats its lookups.
 */
#include "plugins/google_drive/google_drive_client.h"

#include "plugins/cloud_drive/drive_requests.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"

#include "utils/log.h"

#include <chrono>
#include <set>

namespace vellari {

namespace {

// Serves both as the "spaces" value of a lookup and as the parent id from which every path walk
// starts, since Drive accepts this alias as a folder id.
constexpr const char* kSpace = "appDataFolder";
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

// The query of a name lookup: the matches of `q` in the space, the most
// recently modified first, with their times so that the choice does not
// rest on the order of the reply.
std::string listQuery(const std::string& q) {
  // This is URL encoding only. Quotes and backslashes inside names must already be escaped for
  // Drive's query language, which findChild does before it calls this.
  return "?q=" + PathCloudDriveClient::encodeUriComponent(q) + "&fields=" +
         PathCloudDriveClient::encodeUriComponent("files(id,name,mimeType,modifiedTime)") +
         "&orderBy=" + PathCloudDriveClient::encodeUriComponent("modifiedTime desc") + "&pageSize=" +
         std::to_string(GoogleDriveClient::kLookupPageSize) + "&spaces=" + kSpace;
}

// Lookups whose several matches were logged already: once per process.
std::set<std::string>& loggedDuplicates() {
  // Allocated once and never destroyed, so the set stays usable even while other static objects
  // are torn down at exit.
  static std::set<std::string>* logged = new std::set<std::string>();
  return *logged;
}

DriveRequest folderRequest(const std::string& parentId, const std::string& name) {
  DriveRequest options;
  options.headers.add("content-type", "application/json");
  options.json = Json{{"name", name}, {"mimeType", kFolderMime}, {"parents", Json::array({parentId})}};
  return options;
}

// A new file with its metadata and content in one multipart/related body.
void multipartUpload(DriveRequest& options, const std::string& name, const std::string& parent, std::string bytes) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  const std::string boundary = "vellari_" + std::to_string(micros);
  std::string body = "--" + boundary + "\r\n" + "Content-Type: application/json; charset=UTF-8\r\n\r\n" +
                     Json{{"name", name}, {"parents", Json::array({parent})}}.dump() + "\r\n--" + boundary + "\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\n";
  // The content follows the blank line that ends the part's headers. The line break added after it
  // belongs to the closing delimiter, so the stored file gets no extra bytes.
  body += bytes;
  bytes.clear();
  body += "\r\n--" + boundary + "--\r\n";
  options.headers.add("content-type", "multipart/related; boundary=" + boundary);
  options.body = std::make_shared<const std::string>(std::move(body));
}

// The start of a resumable session; `parentId` for a new file.
DriveRequest sessionRequest(const std::optional<std::string>& parentId, const std::string& name, std::uint64_t size) {
  // Only a new file names its parent: Drive does not take "parents" in the body of an update, and
  // a replaced file stays where it is.
  DriveRequest options;
  options.headers.add("content-type", "application/json; charset=UTF-8");
  options.headers.add("x-upload-content-type", "application/octet-stream");
  options.headers.add("x-upload-content-length", std::to_string(size));
  options.responseType = ResponseType::plain;
  options.json = parentId ? Json{{"name", name}, {"parents", Json::array({*parentId})}} : Json{{"name", name}};
  return options;
}

// In plain HTTP 308 is a redirect; in a resumable upload it means that more bytes are awaited, so
// it has to count as an accepted status here.
std::set<int> chunkStatuses() { return {200, 201, 308}; }

std::string idOf(const HttpResponse& response) { return PathCloudDriveClient::replyText(response.data.value_or(Json()), "id"); }

}  // namespace

// The base class is initialised first, so hosts.oauth is read before hosts is moved into hosts_.
GoogleDriveClient::GoogleDriveClient(const Json& config, GoogleDriveHosts hosts, GoogleDriveLimits limits)
    : OAuthDriveClient(config, googleDriveOAuthProfile(hosts.oauth)),
      hosts_(std::move(hosts)),
      limits_(limits) {}

std::string GoogleDriveClient::filesUrl() const { return hosts_.api + "/drive/v3/files"; }
std::string GoogleDriveClient::uploadUrl() const { return hosts_.api + "/upload/drive/v3/files"; }

// Works in one pass, so a backslash it adds is not doubled again: it's becomes it\'s, and a\b
// becomes a\\b. Without this a quote in a name would end the quoted value early.
std::string GoogleDriveClient::escapeQueryValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

// Builds the query from parent, name and kind, and lets newestMatch choose among the results. With
// ChildKind::either no type condition is added, so files and folders of that name compete.
Task<std::optional<std::string>> GoogleDriveClient::findChild(std::string parentId, std::string name, ChildKind kind) {
  std::string q = "'" + escapeQueryValue(parentId) + "' in parents and name = '" + escapeQueryValue(name) +
                  "' and trashed = false";
  if (kind == ChildKind::folder) q += std::string(" and mimeType = '") + kFolderMime + "'";
  if (kind == ChildKind::file) q += std::string(" and mimeType != '") + kFolderMime + "'";
  const std::string address = filesUrl() + listQuery(q);
  HttpResponse response = co_await authorizedRequest("GET", address);
  Json reply = response.data.value_or(Json());
  // A reply without a "files" array gives the same result as an empty list: no match.
  if (!reply.is_object() || !reply.contains("files") || !reply["files"].is_array()) co_return std::nullopt;
  std::optional<std::string> chosen = newestMatch(reply["files"], parentId + "/" + name);
  co_return chosen;
}

std::optional<std::string> GoogleDriveClient::newestMatch(const Json& files, const std::string& lookup) {
  // Drive lets several items share a name under one parent (two devices
  // creating it at once). Reads and writes must all take the same one: the
  // most recently modified, the greater id between equal times (RFC 3339
  // times in UTC compare as text).
  const Json* best = nullptr;
  std::vector<std::string> ids;
  for (const Json& file : files) {
    if (!file.is_object()) continue;
    std::string id = replyText(file, "id");
    // An entry without an id cannot be addressed by a later request, so it neither competes nor
    // counts as a duplicate.
    if (id.empty()) continue;
    ids.push_back(id);
    if (!best) {
      best = &file;
      continue;
    }
    std::string time = replyText(file, "modifiedTime"), bestTime = replyText(*best, "modifiedTime");
    // Only a strictly better entry replaces the current one, so the result does not depend on list
    // order: with equal times, id "b7" beats "a9" whichever comes first.
    if (time > bestTime || (time == bestTime && id > replyText(*best, "id"))) best = &file;
  }
  if (!best) return std::nullopt;
  std::string id = replyText(*best, "id");
  // insert().second is true only the first time a lookup is added, which limits the warning to
  // once. The size test comes first, so names with a single match are never stored.
  if (ids.size() > 1 && loggedDuplicates().insert(lookup).second) {
    std::string others;
    for (const std::string& other : ids) {
      if (other == id) continue;
      others += (others.empty() ? "" : ",") + other;
    }
    loger().warning("Google Drive holds " + std::to_string(ids.size()) + " items named like " + lookup +
                    "; using the most recently modified id=" + id + ", leaving id=" + others);
  }
  return id;
}

// For "a/b/c.txt" it looks up a and b as folders and c.txt as either kind, each under the id found
// before it. A path without segments sends no request and yields the space's own alias.
Task<std::optional<std::string>> GoogleDriveClient::resolveFileId(std::string path) {
  const auto segments = pathSegments(normalizePath(path));
  std::string current = kSpace;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ChildKind kind = i + 1 < segments.size() ? ChildKind::folder : ChildKind::either;
    std::optional<std::string> child = co_await findChild(current, segments[i], kind);
    if (!child) co_return std::nullopt;
    current = *child;
  }
  co_return current;
}

Task<std::string> GoogleDriveClient::createFolder(const std::string& parentId, const std::string& name) {
  DriveRequest options = folderRequest(parentId, name);
  HttpResponse response = co_await authorizedRequest("POST", filesUrl() + "?fields=id&spaces=appDataFolder", options);
  co_return idOf(response);
}

// Stops before the last segment, which is the file's own name: for a, b, c.txt it returns the id
// of b. Writing the bound as i + 1 < size() also keeps an empty list from wrapping below zero.
Task<std::string> GoogleDriveClient::ensureParentFolder(const std::vector<std::string>& segments) {
  std::string parent = kSpace;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    std::optional<std::string> found = co_await findChild(parent, segments[i], ChildKind::folder);
    if (found) {
      parent = *found;
    } else {
      // The new folder's id becomes the parent of the next level, so the levels have to be handled
      // one after another.
      std::string created = co_await createFolder(parent, segments[i]);
      parent = created;
    }
  }
  co_return parent;
}

// A path that does not resolve gives nothing without a download being tried.
Task<std::optional<Bytes>> GoogleDriveClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  std::optional<std::string> id = co_await resolveFileId(path);
  if (!id) co_return std::nullopt;
  DriveRequest options;
  options.responseType = downloadType(responseType);
  HttpResponse response = co_await authorizedRequest("GET", filesUrl() + "/" + encodeUriComponent(*id) + "?alt=media",
                                                     std::move(options));
  co_return bytesOfText(response.body);
}

Task<bool> GoogleDriveClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  std::optional<std::string> id = co_await resolveFileId(path);
  // The sink has not been touched at this point, so false here means that no byte was delivered.
  if (!id) co_return false;
  DriveRequest options;
  options.responseType = ResponseType::bytes;
  options.bodySink = sink;
  HttpResponse response = co_await authorizedRequest("GET", filesUrl() + "/" + encodeUriComponent(*id) + "?alt=media",
                                                     std::move(options));
  std::optional<HttpResponse> reply(std::move(response));
  co_return streamedReply(reply, *sink);
}

Task<std::optional<Bytes>> GoogleDriveClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  std::optional<std::string> id = co_await resolveFileId(path);
  if (!id) co_return std::nullopt;
  // Tested after the lookup, so a missing file still gives nothing rather than empty bytes. A
  // Range header cannot express zero bytes, so no request is sent.
  if (length == 0) co_return Bytes();
  DriveRequest options;
  options.responseType = ResponseType::bytes;
  options.headers.add("range", byteRangeHeader(offset, length));
  // 416 is the reply to a range that starts past the end of the file. It is let through so that
  // rangeOfReply can judge it by status instead of the request failing.
  options.allowedStatusCodes = {416};
  HttpResponse response = co_await authorizedRequest("GET", filesUrl() + "/" + encodeUriComponent(*id) + "?alt=media",
                                                     std::move(options));
  co_return bytesOfText(rangeOfReply(response.statusCode, std::move(response.body), offset, length));
}

Task<void> GoogleDriveClient::putObject(std::string path, Bytes bytes) {
  co_await putContent(std::move(path), textOfBytes(bytes));
}

Task<void> GoogleDriveClient::putContent(std::string path, std::string bytes) {
  const auto segments = pathSegments(normalizePath(path));
  // Without segments there is no file name to write to, so the call ends before any request.
  if (segments.empty()) co_return;
  std::string parent = co_await ensureParentFolder(segments);
  const std::string& name = segments.back();
  // Asks for files only, so a folder of the same name is never taken as the item to overwrite.
  std::optional<std::string> existing = co_await findChild(parent, name, ChildKind::file);
  DriveRequest options;
  options.responseType = ResponseType::plain;
  if (!existing) {
    multipartUpload(options, name, parent, std::move(bytes));
    // Unlike the PATCH below, this request is not marked repeatable: a second POST would create
    // another file with the same name.
    co_await authorizedRequest("POST", uploadUrl() + "?uploadType=multipart&fields=id", std::move(options));
    co_return;
  }
  options.headers.add("content-type", "application/octet-stream");
  options.body = std::make_shared<const std::string>(std::move(bytes));
  // The whole content of a file that exists: a repeat writes the same.
  options.repeatable = true;
  co_await authorizedRequest("PATCH", uploadUrl() + "/" + encodeUriComponent(*existing) + "?uploadType=media",
                             std::move(options));
}

Task<void> GoogleDriveClient::putFile(UploadSource localFile, std::string path) {
  const std::uint64_t size = localFileSize(localFile);
  // The limit is inclusive: with the default, 104857600 bytes still go up in one request and
  // 104857601 bytes open a session.
  if (size <= limits_.singleRequestMax) {
    std::string bytes = readLocalFile(localFile);
    co_await putContent(std::move(path), std::move(bytes));
    co_return;
  }
  const auto segments = pathSegments(normalizePath(path));
  if (segments.empty()) co_return;
  std::string parent = co_await ensureParentFolder(segments);
  const std::string& name = segments.back();
  std::optional<std::string> existing = co_await findChild(parent, name, ChildKind::file);
  std::string session = co_await createResumableSession(existing, size, name, parent);
  co_await uploadResumableFile(localFile, session, size);
}

// Opens the session and returns the address for the pieces: PATCH on the existing id replaces that
// file, POST creates a new one under the parent. No content is sent yet.
Task<std::string> GoogleDriveClient::createResumableSession(const std::optional<std::string>& existingId,
                                                           std::uint64_t size, const std::string& name,
                                                           const std::string& parentId) {
  DriveRequest options = sessionRequest(existingId ? std::nullopt : std::optional<std::string>(parentId), name, size);
  HttpResponse response;
  if (existingId) {
    response = co_await authorizedRequest(
        "PATCH", uploadUrl() + "/" + encodeUriComponent(*existingId) + "?uploadType=resumable&fields=id",
        std::move(options));
  } else {
    response = co_await authorizedRequest("POST", uploadUrl() + "?uploadType=resumable&fields=id", std::move(options));
  }
  // Drive gives the session address in the Location header, not in the body; without it there is
  // nowhere to send the pieces.
  std::string location = response.headers.get("location").value_or("");
  if (location.empty()) throw ConfigStateError("Google Drive resumable upload location is missing");
  co_return location;
}

// With the default chunk size, a file of 104857601 bytes goes up as three chunks of 33554432 bytes
// and a last one of 4194305.
Task<void> GoogleDriveClient::uploadResumableFile(const UploadSource& localFile, const std::string& session,
                                                 std::uint64_t size) {
  // Drive answers 308 to every chunk it still expects more after, and 200 or
  // 201 once the file is whole; a 308 to the last chunk means the file was
  // not completed.
  int lastStatus = 0;
  auto send = [&](std::uint64_t offset, int, std::string bytes) -> Task<void> {
    // The total size goes with each piece, so the server can tell which one completes the file.
    HttpRequest request = sessionPieceRequest(session, offset, std::move(bytes), size);
    HttpResponse response = co_await checkedRequestUri(std::move(request), chunkStatuses());
    lastStatus = response.statusCode;
  };
  co_await forEachFileChunk(localFile, send, limits_.chunkSize);
  // lastStatus starts at 0, so a run that sent no chunk fails here too.
  if (lastStatus != 200 && lastStatus != 201)
    throw ConfigStateError("Google Drive resumable upload was not completed");
}

Task<void> GoogleDriveClient::delObject(std::string path) {
  std::optional<std::string> id = co_await resolveFileId(path);
  // Deleting what does not exist counts as done. The 404 accepted below covers an item that
  // disappears between the lookup and the request.
  if (!id) co_return;
  DriveRequest options;
  options.responseType = ResponseType::plain;
  options.allowedStatusCodes.insert(404);
  co_await authorizedRequest("DELETE", filesUrl() + "/" + encodeUriComponent(*id), std::move(options));
}

// The same call serves folders, because resolveFileId accepts either kind for the last segment and
// Drive deletes a folder together with its contents.
Task<void> GoogleDriveClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
