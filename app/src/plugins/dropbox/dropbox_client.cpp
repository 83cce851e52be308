/*
 * Carries out drive operations on Dropbox as POST calls. Content calls carry their argument in a
 * header and the file's bytes in the body, while folder and delete calls send JSON to the API
 * host. An upload first makes the parent folders, then goes out in one request or, above the
 * limit, through a session: start yields an id, appends advance the offset, and finish commits the
 * path. Each DriveRequest states which failure statuses come back as replies and whether the call
 * may be repeated.
 */
#include "plugins/dropbox/dropbox_client.h"

#include "plugins/cloud_drive/drive_requests.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"


namespace vellari {

namespace {

// The bytes are constant and shared, so copies of a request refer to one buffer instead of
// duplicating a slice.
BytesBody bytesBody(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// The headers of a content call: its argument, and the type of a body.
HttpHeaders argHeaders(const Json& arg, bool withBody) {
  HttpHeaders headers;
  if (withBody) headers.add("content-type", "application/octet-stream");
  headers.add("dropbox-api-arg", DropboxClient::apiArg(arg));
  return headers;
}

// An RPC call with a JSON body (a delete or a folder made unless it
// exists: a repeat after a lost reply meets 409, which the caller allows).
DriveRequest jsonCall(const Json& body, std::set<int> allowed) {
  DriveRequest options;
  options.headers.add("content-type", "application/json");
  options.body = bytesBody(body.dump());
  options.allowedStatusCodes = std::move(allowed);
  options.repeatable = true;
  return options;
}

// Every call is a POST; these repeat safely: a read, and a write of a whole
// file or of one slice at a fixed offset.
DriveRequest repeatable(DriveRequest options) {
  options.repeatable = true;
  return options;
}

// The offset is the number of bytes the session already holds, without this call's body; Dropbox
// refuses a slice whose offset disagrees. Leaving "close" false keeps the session open for more.
Json appendArg(const std::string& id, std::uint64_t offset) {
  return Json{{"cursor", {{"session_id", id}, {"offset", offset}}}, {"close", false}};
}


}  // namespace

// The base class is initialized before the members, so hosts.api is read before hosts is moved
// into hosts_.
DropboxClient::DropboxClient(const Json& config, DropboxHosts hosts, DropboxLimits limits)
    : OAuthDriveClient(config, dropboxOAuthProfile(hosts.api)), hosts_(std::move(hosts)), limits_(limits) {}

// Dropbox names its root "" and not "/", so an empty normalized path gets no slash; "docs/a.txt"
// becomes "/docs/a.txt".
std::string DropboxClient::dropboxPath(std::string_view path) const {
  const std::string normalized = normalizePath(path);
  return normalized.empty() ? "" : "/" + normalized;
}

// Overwrite without autorename replaces an existing file instead of creating a renamed copy beside
// it, which is what lets a whole-file upload be repeated.
Json DropboxClient::commitArg(std::string_view path) const {
  return Json{{"path", dropboxPath(path)},
              {"mode", "overwrite"},
              {"autorename", false},
              {"mute", true},
              {"strict_conflict", false}};
}

Json DropboxClient::finishArg(const std::string& id, std::uint64_t offset, std::string_view path) const {
  return Json{{"cursor", {{"session_id", id}, {"offset", offset}}}, {"commit", commitArg(path)}};
}

std::string DropboxClient::apiArg(const Json& arg) { return arg.dump(-1, ' ', /*ensure_ascii=*/true); }

DriveRequest DropboxClient::callOptions(HttpHeaders headers, HttpBody body, ResponseType responseType,
                                        std::set<int> allowedStatusCodes) {
  DriveRequest options;
  options.headers = std::move(headers);
  options.body = std::move(body);
  options.responseType = responseType;
  options.allowedStatusCodes = std::move(allowedStatusCodes);
  return options;
}

Task<HttpResponse> DropboxClient::call(std::string address, DriveRequest options) {
  HttpResponse response = co_await authorizedRequest("POST", std::move(address), std::move(options));
  co_return response;
}

// Dropbox reports a path that does not exist with 409, so that status must come back as a reply
// for classify() to turn it into nullopt. 416 is let through only when a range was asked for, so
// that getObjectRange can deal with an offset past the end.
Task<std::optional<HttpResponse>> DropboxClient::download(const std::string& path, ResponseType responseType,
                                                        const std::string& range, std::shared_ptr<ByteSink> sink) {
  HttpHeaders headers = argHeaders(Json{{"path", dropboxPath(path)}}, false);
  std::set<int> allowed = {409};
  if (!range.empty()) {
    headers.add("range", range);
    allowed.insert(416);
  }
  DriveRequest options = repeatable(callOptions(std::move(headers), {}, responseType, std::move(allowed)));
  options.bodySink = std::move(sink);
  HttpResponse response = co_await call(hosts_.content + "/2/files/download", std::move(options));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return response;
}

Task<std::optional<Bytes>> DropboxClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  const ResponseType type = downloadType(responseType);
  // An empty range makes download() send no range header, which asks for the whole file.
  const std::string whole;
  std::optional<HttpResponse> reply = co_await download(path, type, whole);
  co_return downloadedBody(std::move(reply));
}

Task<bool> DropboxClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  const std::string whole;
  // The sink is copied into the call, not moved, because streamedReply still needs it afterwards.
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, whole, sink);
  co_return streamedReply(reply, *sink);
}

Task<std::optional<Bytes>> DropboxClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  // A byte range cannot express zero bytes, and byteRangeHeader needs at least 1. The empty result
  // comes without a request, so it does not show that the file exists.
  if (length == 0) co_return Bytes();
  const std::string range = byteRangeHeader(offset, length);
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, range);
  co_return downloadedRange(std::move(reply), offset, length);
}

// Works from the top down, leaving out the last segment, which is the file: "a/b/c.txt" asks for
// "/a" and then "/a/b". Writing the bound as i + 1 keeps an empty segment list from wrapping below
// zero.
Task<void> DropboxClient::ensureParentDirs(const std::string& path) {
  const auto segments = pathSegments(normalizePath(path));
  std::string folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    folder += "/" + segments[i];
    DriveRequest options = jsonCall(Json{{"path", folder}, {"autorename", false}}, {409});
    co_await call(hosts_.api + "/2/files/create_folder_v2", std::move(options));
  }
}

Task<void> DropboxClient::uploadSmallObject(std::string bytes, const std::string& path) {
  DriveRequest options =
      repeatable(callOptions(argHeaders(commitArg(path), true), bytesBody(std::move(bytes)), ResponseType::plain));
  co_await call(hosts_.content + "/2/files/upload", std::move(options));
}

// Not marked repeatable, since a second start would open another session. A missing id fails here,
// before more bytes are sent, because the later calls must name the session.
Task<std::string> DropboxClient::startSession(std::string bytes) {
  DriveRequest options =
      callOptions(argHeaders(Json{{"close", false}}, true), bytesBody(std::move(bytes)), ResponseType::json);
  HttpResponse response = co_await call(hosts_.content + "/2/files/upload_session/start", std::move(options));
  std::string id = replyText(response.data.value_or(Json()), "session_id");
  if (id.empty()) throw ConfigStateError("Dropbox upload session id is missing");
  co_return id;
}

Task<void> DropboxClient::putObject(std::string path, Bytes content) {
  std::string bytes = textOfBytes(content);
  co_await ensureParentDirs(path);
  if (bytes.size() <= limits_.singleRequestMax) {
    co_await uploadSmallObject(std::move(bytes), path);
    co_return;
  }
  co_await uploadLargeObject(std::move(bytes), path);
}

// With firstSlice and slice both 10, 25 bytes go as start 0-9, append 10-19 and finish 20-24. The
// strict comparison leaves a last full slice to finish: 20 bytes need no append. The offset never
// passes the size, so the unsigned subtraction cannot wrap.
Task<void> DropboxClient::uploadLargeObject(std::string bytes, const std::string& path) {
  const std::uint64_t size = bytes.size();
  const std::uint64_t first = std::min<std::uint64_t>(limits_.firstSlice, size);
  std::string id = co_await startSession(bytes.substr(0, first));
  std::uint64_t offset = first;
  while (size - offset > limits_.slice) {
    DriveRequest options = repeatable(callOptions(argHeaders(appendArg(id, offset), true),
                                                  bytesBody(bytes.substr(offset, limits_.slice)), ResponseType::plain));
    co_await call(hosts_.content + "/2/files/upload_session/append_v2", std::move(options));
    offset += limits_.slice;
  }
  // Left unmarked as repeatable: when only the reply was lost, the file may already be committed
  // and the session used up.
  DriveRequest options =
      callOptions(argHeaders(finishArg(id, offset, path), true), bytesBody(bytes.substr(offset)), ResponseType::plain);
  co_await call(hosts_.content + "/2/files/upload_session/finish", std::move(options));
}

Task<void> DropboxClient::putFile(UploadSource localFile, std::string path) {
  co_await ensureParentDirs(path);
  // Measured once; uploadLargeFile uses this same size to recognize the last chunk.
  const std::uint64_t size = localFileSize(localFile);
  if (size <= limits_.singleRequestMax) {
    co_await uploadSmallObject(readLocalFile(localFile), path);
    co_return;
  }
  co_await uploadLargeFile(localFile, path, size);
}

Task<void> DropboxClient::uploadLargeFile(const UploadSource& localFile, const std::string& path, std::uint64_t size) {
  std::string id;
  bool finished = false;
  // Called for the file's successive chunks. It captures locals by reference, which holds because
  // the loop is awaited before this coroutine ends. The first chunk opens the session, so id is
  // set before a later chunk reads it.
  auto send = [&](std::uint64_t offset, int part, std::string bytes) -> Task<void> {
    if (part == 1) {
      std::string started = co_await startSession(std::move(bytes));
      id = started;
      co_return;
    }
    // With a size of 25 and chunks of 10, the chunk at offset 20 holds 5 bytes and reaches 25, so
    // it is sent with finish and commits the file.
    const bool last = offset + bytes.size() >= size;
    const Json arg = last ? finishArg(id, offset, path) : appendArg(id, offset);
    const std::string endpoint = last ? "/2/files/upload_session/finish" : "/2/files/upload_session/append_v2";
    finished = finished || last;
    DriveRequest options = callOptions(argHeaders(arg, true), bytesBody(std::move(bytes)), ResponseType::plain);
    options.repeatable = !last;
    co_await call(hosts_.content + endpoint, std::move(options));
  };
  co_await forEachFileChunk(localFile, send, limits_.slice);
  // A file that shrank after it was measured never reaches the finishing chunk; without this check
  // the upload would return normally with nothing committed.
  if (!finished) throw ConfigStateError("Dropbox upload session was not finished");
}

// 409 is allowed, so deleting a path that is already gone counts as done.
Task<void> DropboxClient::delObject(std::string path) {
  DriveRequest options = jsonCall(Json{{"path", dropboxPath(path)}}, {409});
  co_await call(hosts_.api + "/2/files/delete_v2", std::move(options));
}

// Dropbox's delete call removes a folder together with its contents, so folders need no walk of
// their own.
Task<void> DropboxClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
