/*
 * Serves files named by path from a drive that addresses them by id. An operation splits the
 * normalized path into segments and walks them from the root file id, listing one folder per
 * segment. Downloads then ask for the file's address and fetch it; uploads create missing folders,
 * create the file with its part list, send the parts and complete the upload, in that order. The
 * JSON calls go through pdsPost, which adds the token and the domain, while file content travels
 * in separate requests. No resolved id is kept between operations, so each one walks its path
 * anew.
 */
#include "plugins/aliyun_drive/aliyun_drive_client.h"

#include "plugins/cloud_drive/drive_requests.h"
#include "plugins/common/checked_request.h"
#include "plugins/common/listing_bound.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"

#include <map>
#include <stdexcept>

namespace vellari {

namespace {

[[noreturn]] void stateError(const std::string& message) { throw std::runtime_error("Bad state: " + message); }

}  // namespace

const ConfigTable<AliyunDriveOptions>& aliyunDriveConfigKeys() {
  // The required keys in the order the first request of every operation
  // needs them: the drive in its body, then the token and the domain.
  static const ConfigTable<AliyunDriveOptions> table = {
      {{"baseDir", "rootPath"}, &AliyunDriveOptions::baseDir},
      {{"driveId", "drive_id"}, &AliyunDriveOptions::driveId},
      {{"accessToken", "token"}, &AliyunDriveOptions::accessToken},
      {{"domainId", "domain_id"}, &AliyunDriveOptions::domainId},
      {{"endpoint", "apiEndpoint"}, &AliyunDriveOptions::endpoint},
      {{"rootFileId", "root_file_id"}, &AliyunDriveOptions::rootFileId},
  };
  return table;
}

AliyunDriveClient::AliyunDriveClient(const Json& config, std::string defaultEndpoint)
    : AliyunDriveClient(readDriveOptions(config, aliyunDriveConfigKeys()), std::move(defaultEndpoint)) {}

// The base takes its options before they are moved into options_. endpoint_ and rootFileId_ are
// then read from options_, so options_ must stay declared before them.
AliyunDriveClient::AliyunDriveClient(AliyunDriveOptions options, std::string defaultEndpoint)
    : PathCloudDriveClient(options),
      options_(std::move(options)),
      endpoint_(options_.endpoint.value_or(std::move(defaultEndpoint))),
      rootFileId_(options_.rootFileId.value_or("root")) {
  // The call paths start with "/", so a slash kept here would give "//v2/file/list".
  if (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// A size of 70 with parts of 32 gives parts 1 to 3 of 32, 32 and 6 bytes. partSize must not be 0,
// or the loop would never advance.
Json AliyunDriveClient::buildPartInfoList(std::uint64_t size, std::uint64_t partSize) {
  Json parts = Json::array();
  // The loop would yield no part for an empty file, while putObject always sends one.
  if (size == 0) {
    parts.push_back({{"part_number", 1}, {"part_size", 0}});
    return parts;
  }
  int number = 1;
  for (std::uint64_t at = 0; at < size; at += partSize)
    parts.push_back({{"part_number", number++}, {"part_size", std::min(partSize, size - at)}});
  return parts;
}

Task<Json> AliyunDriveClient::pdsPost(std::string path, Json body, bool repeatable) {
  DriveRequest options;
  options.repeatable = repeatable;
  options.headers = {{"authorization", "Bearer " + options_.accessToken},
                     {"content-type", "application/json"}};
  options.json = std::move(body);
  HttpRequest request = buildRequest("POST", endpoint() + path, options);
  request.query.emplace_back("domain_id", options_.domainId);
  HttpResponse response = co_await checkedRequestUri(std::move(request));
  Json data = response.data.value_or(Json());
  // Callers use value() on the result, which throws on JSON that is not an object; an empty object
  // lets them fall back to their defaults.
  co_return data.is_object() ? data : Json::object();
}

// Reads the folder in pages of 100 entries and compares the names here. The first match ends the
// search without asking for further pages; nullopt comes only after the last page.
Task<std::optional<std::string>> AliyunDriveClient::findChild(std::string parent, std::string name,
                                                              std::optional<bool> onlyFolder) {
  std::string marker;
  std::size_t seen = 0;
  ListingBound bound;
  for (;;) {
    Json body = {{"drive_id", options_.driveId}, {"parent_file_id", parent}, {"limit", 100}};
    if (!marker.empty()) body["marker"] = marker;
    Json page = co_await pdsPost("/v2/file/list", std::move(body), true);
    const Json items = page.value("items", Json());
    if (items.is_array()) {
      seen += items.size();
      for (const auto& item : items) {
        if (!item.is_object() || replyText(item, "name") != name) continue;
        const bool folder = replyText(item, "type") == "folder";
        // An entry of the right name but the wrong type is passed over and the search goes on.
        // Without onlyFolder either type matches.
        if (onlyFolder && *onlyFolder != folder) continue;
        co_return replyText(item, "file_id");
      }
    }
    marker = replyText(page, "next_marker");
    // seen counts the entries of all pages so far. The bound is told before an empty marker ends
    // the loop, so the last page counts too.
    bound.page(seen, marker);
    if (marker.empty()) co_return std::nullopt;
  }
}

// For "a/b" this looks for "a" under the root id, then for "b" under the id of "a", and stops at
// the first name not found. A path without segments gives the root id without a request, which is
// why delObject turns such a path down beforehand.
Task<std::optional<std::string>> AliyunDriveClient::resolveFileId(const std::string& path) {
  std::string id = rootFileId();
  for (const auto& segment : pathSegments(normalizePath(path))) {
    std::optional<std::string> child = co_await findChild(id, segment, std::nullopt);
    if (!child) co_return std::nullopt;
    id = std::move(*child);
  }
  co_return id;
}

Task<std::string> AliyunDriveClient::createFolder(std::string parent, std::string name) {
  Json body = {{"drive_id", options_.driveId},
               {"parent_file_id", std::move(parent)},
               {"name", std::move(name)},
               {"type", "folder"},
               {"check_name_mode", "refuse"}};
  // A create does more than read or delete, so it keeps the default and is not marked repeatable.
  Json reply = co_await pdsPost("/v2/file/create", std::move(body));
  co_return replyText(reply, "file_id");
}

// The last segment is the file's own name and is left out: "a", "b", "c.txt" finds or creates "a"
// and "b" and gives the id of "b". A single segment gives the root id.
Task<std::string> AliyunDriveClient::ensureParentFolder(const std::vector<std::string>& segments) {
  std::string parent = rootFileId();
  // Written as i + 1 < size() because size() - 1 would wrap for an empty list.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Folders only: a file named like the segment cannot serve as a parent.
    std::optional<std::string> folder = co_await findChild(parent, segments[i], true);
    if (folder) {
      parent = std::move(*folder);
    } else {
      parent = co_await createFolder(parent, segments[i]);
    }
  }
  co_return parent;
}

Task<void> AliyunDriveClient::deleteFile(std::string fileId) {
  Json body = {{"drive_id", options_.driveId}, {"file_id", std::move(fileId)}};
  co_await pdsPost("/v2/file/delete", std::move(body), true);
}

// Returns the whole reply, not just the ids, because its part_info_list may already hold the
// upload addresses.
Task<Json> AliyunDriveClient::createFile(std::string parent, std::string name, Json parts) {
  Json body = {{"drive_id", options_.driveId},
               {"parent_file_id", std::move(parent)},
               {"name", std::move(name)},
               {"type", "file"},
               {"check_name_mode", "overwrite"},
               {"part_info_list", std::move(parts)}};
  Json reply = co_await pdsPost("/v2/file/create", std::move(body));
  if (replyText(reply, "file_id").empty() || replyText(reply, "upload_id").empty())
    stateError("Aliyun Drive create file failed.");
  co_return reply;
}

Task<std::string> AliyunDriveClient::uploadPart(const Json& partInfo, std::string bytes) {
  const std::string url = replyText(partInfo, "upload_url");
  if (url.empty()) stateError("Aliyun Drive upload url is empty.");
  DriveRequest options;
  options.body = std::make_shared<const std::string>(std::move(bytes));
  options.responseType = ResponseType::plain;
  HttpResponse response = co_await checkedRequest("PUT", url, std::move(options));
  // The result may be empty; the callers then leave the etag out of the complete call.
  co_return response.headers.get("etag").value_or(replyText(partInfo, "etag"));
}

// Runs the listings of resolveFileId, then the call for the file's address, then the GET of that
// address. Nothing comes back both for a path that is not found and for an entry without a
// download address.
Task<std::optional<HttpResponse>> AliyunDriveClient::download(const std::string& path, ResponseType responseType,
                                                            const std::string& range, std::shared_ptr<ByteSink> sink) {
  std::optional<std::string> id = co_await resolveFileId(path);
  if (!id) co_return std::nullopt;
  Json body = {{"drive_id", options_.driveId}, {"file_id", *id}};
  Json file = co_await pdsPost("/v2/file/get", std::move(body), true);
  const std::string url = replyText(file, "download_url");
  if (url.empty()) co_return std::nullopt;
  DriveRequest options;
  options.responseType = responseType;
  options.bodySink = std::move(sink);
  if (!range.empty()) {
    options.headers.add("range", range);
    // A range that starts past the end of the file is answered with 416. It is allowed here so
    // that the reply reaches downloadedRange instead of failing the request.
    options.allowedStatusCodes.insert(416);
  }
  HttpResponse content = co_await checkedRequest("GET", url, std::move(options));
  ensureNotRedirect(content, "GET", url);
  co_return content;
}

Task<std::optional<Bytes>> AliyunDriveClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  const ResponseType type = downloadType(responseType);
  // Empty means no Range header. download holds a reference to this string across its suspensions,
  // so it must live until the co_await is done.
  const std::string whole;
  std::optional<HttpResponse> reply = co_await download(path, type, whole);
  co_return downloadedBody(std::move(reply));
}

Task<bool> AliyunDriveClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  const std::string whole;
  // The sink is copied rather than moved, because streamedReply still needs it afterwards.
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, whole, sink);
  co_return streamedReply(reply, *sink);
}

Task<std::optional<Bytes>> AliyunDriveClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  // Both ends of a byte range are inclusive, so no Range header can ask for zero bytes. The answer
  // is given without a request, even for a path that does not exist.
  if (length == 0) co_return Bytes();
  const std::string range = byteRangeHeader(offset, length);
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, range);
  co_return downloadedRange(std::move(reply), offset, length);
}

Task<void> AliyunDriveClient::putObject(std::string path, Bytes content) {
  std::string bytes = textOfBytes(content);
  const auto segments = pathSegments(normalizePath(path));
  // segments.back() below needs at least one segment; a path that names only the root ends here
  // without a request.
  if (segments.empty()) co_return;
  // No delete first: the create call's overwrite mode replaces the file only
  // once the new content is complete.
  std::string parent = co_await ensureParentFolder(segments);
  // The content goes up as one part whatever its length. The minimum of 1 only keeps the part size
  // from being 0 for empty content.
  const Json parts = buildPartInfoList(bytes.size(), std::max<std::uint64_t>(bytes.size(), 1));
  Json created = co_await createFile(std::move(parent), segments.back(), parts);
  const std::string fileId = replyText(created, "file_id");
  const std::string uploadId = replyText(created, "upload_id");
  Json info = created.value("part_info_list", Json());
  // With a single part only the first entry matters. The addresses are asked for separately only
  // when the create reply has none to offer.
  if (!info.is_array() || info.empty() || !info[0].is_object()) {
    Json body = {{"drive_id", options_.driveId},
                 {"file_id", fileId},
                 {"upload_id", uploadId},
                 {"part_info_list", parts}};
    Json urls = co_await pdsPost("/v2/file/get_upload_url", std::move(body), true);
    info = urls.value("part_info_list", Json());
  }
  if (!info.is_array() || info.empty() || !info[0].is_object()) stateError("Aliyun Drive upload part info is empty.");
  std::string etag = co_await uploadPart(info[0], std::move(bytes));
  Json done = {{"drive_id", options_.driveId}, {"file_id", fileId}, {"upload_id", uploadId}};
  // Without an etag the part list is left out altogether, whereas putFile lists its parts either
  // way.
  if (!etag.empty()) done["part_info_list"] = Json::array({{{"part_number", 1}, {"etag", etag}}});
  co_await pdsPost("/v2/file/complete", std::move(done));
}

Task<void> AliyunDriveClient::putFile(UploadSource localFile, std::string path) {
  const auto segments = pathSegments(normalizePath(path));
  if (segments.empty()) co_return;
  // Taken before any folder or file is created, so a failure to get the size leaves the drive as
  // it was. The part size used here must be the one forEachFileChunk cuts by, since chunks and
  // parts are matched by number.
  const Json parts = buildPartInfoList(localFileSize(localFile));
  std::string parent = co_await ensureParentFolder(segments);
  Json created = co_await createFile(std::move(parent), segments.back(), parts);
  const std::string fileId = replyText(created, "file_id");
  const std::string uploadId = replyText(created, "upload_id");

  // Keyed by part number, so the entries of both replies merge: a later one replaces an earlier
  // one of the same number, and a repeated number counts once in the size checks.
  std::map<std::int64_t, Json> infos;
  auto collect = [&infos](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      auto number = parseInteger(replyText(entry, "part_number"));
      if (number && *number > 0) infos[*number] = entry;
    }
  };
  collect(created.value("part_info_list", Json()));
  // With 3 parts and entries for 1 and 2 only, addresses are asked for again, for all three.
  if (infos.size() != parts.size()) {
    Json body = {{"drive_id", options_.driveId},
                 {"file_id", fileId},
                 {"upload_id", uploadId},
                 {"part_info_list", parts}};
    Json urls = co_await pdsPost("/v2/file/get_upload_url", std::move(body), true);
    collect(urls.value("part_info_list", Json()));
  }
  if (infos.size() != parts.size()) stateError("Aliyun Drive upload part info is incomplete.");

  Json completed = Json::array();
  // The coroutine reads its captures from the lambda object, not from its own frame, so the lambda
  // is a named local that lives until forEachFileChunk is done, as do infos and completed.
  auto upload = [this, &infos, &completed](std::uint64_t, int part, std::string bytes) -> Task<void> {
    auto found = infos.find(part);
    // The count can be right while this number is missing, for example with entries 1, 2 and 4 for
    // three parts. The empty object then has no upload address, and uploadPart throws.
    const Json info = found == infos.end() ? Json::object() : found->second;
    std::string etag = co_await uploadPart(info, std::move(bytes));
    Json entry = {{"part_number", part}};
    if (!etag.empty()) entry["etag"] = etag;
    completed.push_back(std::move(entry));
  };
  co_await forEachFileChunk(localFile, upload);
  Json done = {{"drive_id", options_.driveId},
               {"file_id", fileId},
               {"upload_id", uploadId},
               {"part_info_list", std::move(completed)}};
  co_await pdsPost("/v2/file/complete", std::move(done));
}

Task<void> AliyunDriveClient::delObject(std::string path) {
  // The root holds everything of the app, other accounts included.
  if (pathSegments(normalizePath(path)).empty()) throw std::invalid_argument("The root folder itself is never deleted");
  // The lookup takes files and folders alike, as resolveFileId sets no type.
  std::optional<std::string> id = co_await resolveFileId(path);
  if (id) co_await deleteFile(std::move(*id));
}

// A folder has a file id like a file, so the same lookup and call remove it, and the refusal to
// delete the root holds here too.
Task<void> AliyunDriveClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
