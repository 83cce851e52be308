/*
 * Serves a drive API, part uploads and downloads from three loopback servers that share one
 * in-memory tree of items. API calls need the current bearer token. Upload and download requests
 * must come without one and prove themselves by the signature in the address that an API reply
 * handed out. A file is written by create, which opens a session and lists part addresses, then a
 * PUT for each part, then complete, which joins the parts and only then puts the file into the
 * tree. It is read through get, whose reply carries a ticketed download address.
 */
#include "support/drives/fake_aliyun_drive.h"

#include "utils/digest.h"
#include "utils/encoding.h"

#include <algorithm>

namespace vellari::test {

namespace {

using AliyunJson = FakeAliyunDrive::Json;

// Given to the tree as its root id and refused by remove, so a test cannot delete the folder that
// everything else hangs from.
constexpr const char* kRootId = "root";

// An empty `message` is replaced by the code, so both fields of the reply are always filled.
LoopbackResponse failure(int status, const std::string& code, const std::string& message = {}) {
  return LoopbackResponse::json(AliyunJson{{"code", code}, {"message", message.empty() ? code : message}}.dump(), status);
}

// The quotes are part of the value. handleUpload sends this string as the ETag header and complete
// compares against the same string, so a client has to hand the tag back with its quotes.
std::string etagOf(const std::string& bytes) { return "\"" + hexEncode(digest::md5(bytes), true) + "\""; }

}  // namespace

// The handlers capture `this`, and the kept server pointers are what the handlers later use to
// build addresses for the other two servers.
FakeAliyunDrive::FakeAliyunDrive(std::string domainId, std::string driveId)
    : domainId_(std::move(domainId)), driveId_(std::move(driveId)), drive_(kRootId) {
  api_ = &drive_.serve("api", [this](const LoopbackRequest& r, Tree& t) { return handleApi(r, t); });
  upload_ = &drive_.serve("upload", [this](const LoopbackRequest& r, Tree& t) { return handleUpload(r, t); });
  download_ = &drive_.serve("download", [this](const LoopbackRequest& r, Tree& t) { return handleDownload(r, t); });
}

// Only the API address is given out here; clients learn the upload and download addresses from API
// replies.
std::string FakeAliyunDrive::endpoint() const { return api_->origin(); }

std::string FakeAliyunDrive::accessToken() const {
  return drive_.locked([&](Tree&) { return token_; });
}

// The old token moves to `expired_`, so a client still using it is told AccessTokenExpired, while
// a token that was never issued gets AccessTokenInvalid. Both are 401, and only the code tells
// them apart.
std::string FakeAliyunDrive::renewAccessToken() {
  return drive_.locked([&](Tree&) {
    expired_.insert(token_);
    token_ = "pds-access-" + std::to_string(++generation_);
    return token_;
  });
}

// Caps the addresses in create's reply. With a limit of 2 and five parts, create returns addresses
// for parts 1 and 2, and the client must ask getUploadUrl for 3 to 5.
void FakeAliyunDrive::setCreateUrlLimit(std::size_t parts) {
  drive_.locked([&](Tree&) { createUrlLimit_ = parts; });
}

// Holds for one upload only: handleUpload clears it as it answers with `status`, so a retry of the
// same part can succeed.
void FakeAliyunDrive::refuseNextPartUpload(int status) {
  drive_.locked([&](Tree&) { refusePart_ = status; });
}

std::string FakeAliyunDrive::putFile(const std::string& path, std::string content) {
  return drive_.locked([&](Tree& tree) { return tree.putPath(path, std::move(content), "f"); });
}

std::optional<std::string> FakeAliyunDrive::fileId(const std::string& path) const {
  return drive_.locked([&](Tree& tree) { return tree.idOfPath(path); });
}

// Size and hash are worked out from the stored bytes on each call, so they cannot drift from the
// content. Folders carry neither.
FakeAliyunDrive::Json FakeAliyunDrive::itemJson(const Item& item) const {
  Json out = {{"drive_id", driveId_},
              {"domain_id", domainId_},
              {"file_id", item.id},
              {"name", item.name},
              {"type", item.folder ? "folder" : "file"},
              {"parent_file_id", item.parent}};
  if (!item.folder) {
    out["size"] = item.content.size();
    out["content_hash_name"] = "sha1";
    out["content_hash"] = hexEncode(digest::sha1(item.content), true);
  }
  return out;
}

LoopbackResponse FakeAliyunDrive::handleApi(const LoopbackRequest& request, Tree& tree) {
  const std::string authorization = request.header("authorization").value_or("");
  // "Bearer " is 7 characters long. A missing header or another scheme leaves the token empty,
  // which the next check refuses.
  const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
  if (token.empty() || token != token_) {
    return expired_.count(token) ? failure(401, "AccessTokenExpired", "AccessToken is expired")
                                 : failure(401, "AccessTokenInvalid", "AccessToken is invalid");
  }
  if (decodedQuery(request)["domain_id"] != domainId_) return failure(400, "InvalidParameter.DomainId");
  if (request.method != "POST") return failure(405, "MethodNotAllowed");
  if (request.header("content-type").value_or("").rfind("application/json", 0) != 0)
    return failure(400, "InvalidParameter.ContentType");
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends in the 400 below. The object check must come before any `body.value` call, since
  // that throws on other types.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return failure(400, "InvalidParameter.Body");
  // A missing drive_id reads as null, which never equals the string, so it gets the same 404 as a
  // wrong one.
  if (body.value("drive_id", Json()) != Json(driveId_)) return failure(404, "NotFound.Drive");
  const std::string path = request.path();
  if (path == "/v2/file/list") return list(body, tree);
  if (path == "/v2/file/create") return create(body, tree);
  if (path == "/v2/file/get_upload_url") return getUploadUrl(body, tree);
  if (path == "/v2/file/complete") return complete(body, tree);
  if (path == "/v2/file/get") return get(body, tree);
  if (path == "/v2/file/delete") return remove(body, tree);
  return failure(404, "NotFound.API");
}

LoopbackResponse FakeAliyunDrive::list(const Json& body, Tree& tree) {
  const Json parentId = body.value("parent_file_id", Json());
  if (!parentId.is_string()) return failure(400, "InvalidParameter.ParentFileId");
  const Item* parent = tree.find(parentId.get<std::string>());
  if (!parent) return failure(404, "NotFound.File");
  if (!parent->folder) return failure(400, "InvalidParameter.ParentFileId", "parent is not a folder");
  const Json limit = body.value("limit", Json(50));
  if (!limit.is_number_integer() || limit.get<int>() < 1 || limit.get<int>() > 100)
    return failure(400, "InvalidParameter.Limit");
  // The type is tested first because reading a non-string as a string would throw. A marker of
  // another type counts as none and starts from the first page.
  const std::string after = body.value("marker", Json("")).is_string() ? body.value("marker", std::string()) : "";
  const std::map<std::string, const Item*> children = tree.children(parent->id);
  Json items = Json::array();
  std::string last;
  // The marker is the key of the last item already sent, and upper_bound starts just past it. With
  // children a, b, c and a limit of 2, the first page is a, b with marker "b", and the next starts
  // at c. This works even if b was deleted in between.
  auto it = after.empty() ? children.begin() : children.upper_bound(after);
  for (; it != children.end() && items.size() < limit.get<std::size_t>(); ++it) {
    items.push_back(itemJson(*it->second));
    last = it->first;
  }
  // The marker is empty once the children are used up, also when the last page is exactly full:
  // two children with a limit of 2 give no second page.
  return LoopbackResponse::json(Json{{"items", items}, {"next_marker", it == children.end() ? "" : last}}.dump());
}

// Each address is signed with its upload id and part number, in the form that handleUpload
// rebuilds and compares; change both together. Callers must have checked that every part is an
// object.
FakeAliyunDrive::Json FakeAliyunDrive::partUrls(const std::string& uploadId, const Json& parts, std::size_t limit) {
  Json out = Json::array();
  for (const auto& part : parts) {
    if (out.size() >= limit) break;
    const int n = part.value("part_number", 0);
    Json entry = {{"part_number", n},
                  {"upload_url", upload_->url("/part/" + uploadId + "/" + std::to_string(n) +
                                              "?Expires=1900000000&OSSAccessKeyId=LTAI&Signature=s-" + uploadId +
                                              "-" + std::to_string(n))},
                  {"internal_upload_url", "http://internal.invalid/"}};
    if (part.contains("part_size")) entry["part_size"] = part["part_size"];
    out.push_back(std::move(entry));
  }
  return out;
}

// A folder is made at once. For a file this only opens a session, so an existing file keeps its
// old content until complete runs.
LoopbackResponse FakeAliyunDrive::create(const Json& body, Tree& tree) {
  const Json parentId = body.value("parent_file_id", Json());
  const Json name = body.value("name", Json());
  const Json type = body.value("type", Json());
  const std::string mode = body.value("check_name_mode", Json("")).is_string() ? body.value("check_name_mode", "") : "";
  if (!parentId.is_string() || !name.is_string() || name.get<std::string>().empty() || !type.is_string())
    return failure(400, "InvalidParameter");
  const Item* parent = tree.find(parentId.get<std::string>());
  if (!parent) return failure(404, "NotFound.File", "parent not found");
  if (!parent->folder) return failure(400, "InvalidParameter.ParentFileId", "parent is not a folder");
  const Item* existing = tree.childNamed(parent->id, name.get<std::string>());
  if (type == "folder") {
    if (mode != "refuse") return failure(400, "InvalidParameter.CheckNameMode");
    if (existing) {
      Json reply = itemJson(*existing);
      reply["exist"] = true;
      return LoopbackResponse::json(reply.dump(), 201);
    }
    const Item& folder = tree.put(Item{tree.newId("f"), parent->id, name.get<std::string>(), true, {}});
    return LoopbackResponse::json(itemJson(folder).dump(), 201);
  }
  if (type != "file") return failure(400, "InvalidParameter.Type");
  if (mode != "overwrite" && mode != "refuse") return failure(400, "InvalidParameter.CheckNameMode");
  if (existing && existing->folder) return failure(409, "AlreadyExist.File", "a folder of that name exists");
  // No session is opened here, so the reply has "exist" but no upload_id, and there is nothing for
  // the client to upload.
  if (existing && mode == "refuse") {
    Json reply = itemJson(*existing);
    reply["exist"] = true;
    return LoopbackResponse::json(reply.dump(), 201);
  }
  const Json parts = body.value("part_info_list", Json::array());
  if (!parts.is_array() || parts.empty()) return failure(400, "InvalidParameter.PartInfoList");
  FakeDriveTree::Session upload;
  // An overwrite keeps the id of the existing file, so ids the client already holds stay valid
  // after complete.
  upload.itemId = existing ? existing->id : tree.newId("f");
  upload.parent = parent->id;
  upload.name = name.get<std::string>();
  // Part numbers must run 1, 2, 3 without gaps or repeats. For a list 1, 3 the second entry is
  // compared with 2 and refused.
  int expected = 1;
  for (const auto& part : parts) {
    if (!part.is_object() || part.value("part_number", 0) != expected++ || !part.value("part_size", Json()).is_number())
      return failure(400, "InvalidParameter.PartInfoList");
    upload.partSizes[part["part_number"].get<int>()] = part["part_size"].get<std::int64_t>();
  }
  const std::string uploadId = tree.startSession("up-", upload);
  Json reply = {{"parent_file_id", upload.parent},
                {"part_info_list", partUrls(uploadId, parts, createUrlLimit_)},
                {"upload_id", uploadId},
                {"rapid_upload", false},
                {"type", "file"},
                {"file_id", upload.itemId},
                {"domain_id", domainId_},
                {"drive_id", driveId_},
                {"file_name", upload.name},
                {"location", "cn-beijing"}};
  return LoopbackResponse::json(reply.dump(), 201);
}

LoopbackResponse FakeAliyunDrive::getUploadUrl(const Json& body, Tree& tree) {
  const std::string uploadId = body.value("upload_id", Json("")).is_string() ? body.value("upload_id", "") : "";
  FakeDriveTree::Session* upload = tree.session(uploadId);
  // The upload id alone is not enough: file_id must also name the item the session was opened for.
  if (!upload || body.value("file_id", Json()) != Json(upload->itemId)) return failure(404, "NotFound.UploadId");
  const Json parts = body.value("part_info_list", Json::array());
  if (!parts.is_array()) return failure(400, "InvalidParameter.PartInfoList");
  for (const auto& part : parts)
    if (!part.is_object() || !upload->partSizes.count(part.value("part_number", 0)))
      return failure(400, "InvalidParameter.PartNumber");
  // The limit set by setCreateUrlLimit does not apply here, so a client can fetch the addresses
  // that create held back.
  Json reply = {{"domain_id", domainId_},
                {"drive_id", driveId_},
                {"file_id", upload->itemId},
                {"part_info_list", partUrls(uploadId, parts, 10000)},
                {"upload_id", uploadId}};
  return LoopbackResponse::json(reply.dump());
}

// Checks the client's part list first, then the stored parts against the sizes declared in create.
// Until those checks pass the session stays open, so the client can upload a part again and repeat
// the call.
LoopbackResponse FakeAliyunDrive::complete(const Json& body, Tree& tree) {
  const std::string uploadId = body.value("upload_id", Json("")).is_string() ? body.value("upload_id", "") : "";
  FakeDriveTree::Session* upload = tree.session(uploadId);
  if (!upload || body.value("file_id", Json()) != Json(upload->itemId)) return failure(404, "NotFound.UploadId");
  const Json given = body.value("part_info_list", Json::array());
  // This list is only verified and does not choose what is joined: a part left out of it still
  // goes into the file, and a value that is not an array counts as empty.
  for (const auto& part : given.is_array() ? given : Json::array()) {
    auto stored = upload->parts.find(part.value("part_number", 0));
    if (stored == upload->parts.end()) return failure(400, "InvalidPart", "part not uploaded");
    if (part.contains("etag") && part["etag"] != Json(etagOf(stored->second)))
      return failure(400, "InvalidPart", "etag differs");
  }
  std::string whole;
  for (const auto& [number, size] : upload->partSizes) {
    auto stored = upload->parts.find(number);
    // A part of size 0 needs no upload.
    if (stored == upload->parts.end() && size == 0) continue;
    if (stored == upload->parts.end()) return failure(400, "InvalidPart", "part not uploaded");
    // Uploads are not measured when they arrive, so a wrong length shows up here: a part declared
    // as 5 bytes but stored with 4 is refused.
    if (static_cast<std::int64_t>(stored->second.size()) != size) return failure(400, "InvalidPart", "part size");
    whole += stored->second;
  }
  // Copied because `upload` points into the session that the next line ends, while the parent,
  // name and id are still needed below.
  const FakeDriveTree::Session done = *upload;
  tree.endSession(uploadId);
  // The item of that name is replaced only now; a folder that took the name
  // meanwhile wins.
  if (const Item* existing = tree.childNamed(done.parent, done.name); existing && existing->folder)
    return failure(409, "AlreadyExist.File");
  if (!tree.find(done.parent)) return failure(404, "NotFound.File", "parent not found");
  const Item& file = tree.put(Item{done.itemId, done.parent, done.name, false, std::move(whole)});
  return LoopbackResponse::json(itemJson(file).dump());
}

// For a file, each call issues a ticket and builds the address around it, with a signature that
// handleDownload derives again from the ticket. Folders get no address.
LoopbackResponse FakeAliyunDrive::get(const Json& body, Tree& tree) {
  const Json id = body.value("file_id", Json());
  const Item* item = id.is_string() ? tree.find(id.get<std::string>()) : nullptr;
  if (!item) return failure(404, "NotFound.File");
  Json reply = itemJson(*item);
  if (!item->folder) {
    const std::string ticket = tree.issueTicket("d", item->id);
    reply["download_url"] = download_->url("/download/" + ticket + "?x-oss-expires=1900000000&x-oss-signature=s-" + ticket);
    reply["url"] = reply["download_url"];
  }
  return LoopbackResponse::json(reply.dump());
}

// A folder goes together with what is below it. Success is a 204 with an empty body, so there is
// no JSON for the client to parse.
LoopbackResponse FakeAliyunDrive::remove(const Json& body, Tree& tree) {
  const Json id = body.value("file_id", Json());
  if (!id.is_string() || id == Json(kRootId)) return failure(400, "InvalidParameter.FileId");
  if (!tree.find(id.get<std::string>())) return failure(404, "NotFound.File");
  tree.removeTree(id.get<std::string>());
  return LoopbackResponse{204, {}, ""};
}

LoopbackResponse FakeAliyunDrive::handleUpload(const LoopbackRequest& request, Tree& tree) {
  if (request.hasHeader("authorization"))
    return failure(400, "InvalidArgument", "Authorization header conflicts with the signature in the query");
  // A header that is absent and one that is empty both pass; any other value is refused, as HTTP
  // clients that add a default type would find out.
  if (!request.header("content-type").value_or("").empty())
    return failure(403, "SignatureDoesNotMatch", "the upload address is signed without a Content-Type");
  if (request.method != "PUT") return failure(405, "MethodNotAllowed");
  // /part/<upload id>/<part number>
  auto segments = FakeDriveTree::segments(request.path());
  if (segments.size() != 3 || segments[0] != "part") return failure(404, "NoSuchKey");
  FakeDriveTree::Session* upload = tree.session(segments[1]);
  if (!upload) return failure(404, "NoSuchUpload");
  // The signature covers the part number too: one issued for part 1 ends in "-1" and fails on the
  // address of part 2.
  if (decodedQuery(request)["Signature"] != "s-" + segments[1] + "-" + segments[2])
    return failure(403, "SignatureDoesNotMatch");
  const int part = std::stoi(segments[2]);
  if (!upload->partSizes.count(part)) return failure(400, "InvalidPartNumber");
  // Comes after the other checks, so a request that is wrong in itself does not use up the planned
  // refusal. Nothing is stored for the refused part.
  if (refusePart_) {
    int status = *refusePart_;
    refusePart_.reset();
    return failure(status, "Refused");
  }
  // Sending a part again replaces its earlier bytes, which makes retries harmless.
  upload->parts[part] = request.body;
  return LoopbackResponse{200, {{"ETag", etagOf(request.body)}}, ""};
}

LoopbackResponse FakeAliyunDrive::handleDownload(const LoopbackRequest& request, Tree& tree) {
  if (request.hasHeader("authorization"))
    return failure(400, "InvalidArgument", "Authorization header conflicts with the signature in the query");
  auto segments = FakeDriveTree::segments(request.path());
  if (request.method != "GET" || segments.size() != 2 || segments[0] != "download") return failure(404, "NoSuchKey");
  if (decodedQuery(request)["x-oss-signature"] != "s-" + segments[1])
    return failure(403, "AccessDenied", "the address has expired");
  const std::optional<std::string> id = tree.redeemTicket(segments[1]);
  if (!id) return failure(403, "AccessDenied", "the address has expired");
  // The ticket yields an id, not the content, so a file deleted after its address was issued
  // answers 404, and one overwritten meanwhile serves its new bytes.
  const Item* item = tree.find(*id);
  if (!item || item->folder) return failure(404, "NoSuchKey");
  return tree.download(request, *item);
}

}  // namespace vellari::test
