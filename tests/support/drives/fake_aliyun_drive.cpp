#include "support/drives/fake_aliyun_drive.h"

#include "support/stores/fake_http_object_store.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <algorithm>

namespace vellari::test {

namespace {

using Json = FakeAliyunDrive::Json;

constexpr const char* kRootId = "root";

LoopbackResponse failure(int status, const std::string& code, const std::string& message = {}) {
  return LoopbackResponse::json(Json{{"code", code}, {"message", message.empty() ? code : message}}.dump(), status);
}

std::string etagOf(const std::string& bytes) { return "\"" + hexEncode(digest::md5(bytes), true) + "\""; }

std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

FakeAliyunDrive::FakeAliyunDrive(std::string domainId, std::string driveId)
    : domainId_(std::move(domainId)), driveId_(std::move(driveId)) {
  items_[kRootId] = Item{kRootId, "", "", true, {}};
  api_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleApi(r); });
  upload_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleUpload(r); });
  download_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleDownload(r); });
}

FakeAliyunDrive::~FakeAliyunDrive() {
  api_.reset();
  upload_.reset();
  download_.reset();
}

std::string FakeAliyunDrive::endpoint() const { return api_->origin(); }

std::string FakeAliyunDrive::accessToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string FakeAliyunDrive::renewAccessToken() {
  std::lock_guard lock(mu_);
  expired_.insert(token_);
  token_ = "pds-access-" + std::to_string(++generation_);
  return token_;
}

void FakeAliyunDrive::setCreateUrlLimit(std::size_t parts) {
  std::lock_guard lock(mu_);
  createUrlLimit_ = parts;
}

void FakeAliyunDrive::refuseNextPartUpload(int status) {
  std::lock_guard lock(mu_);
  refusePart_ = status;
}

std::string FakeAliyunDrive::putFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  auto segments = segmentsOf(path);
  std::string parent = kRootId;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Item* child = childNamed(parent, segments[i]);
    const bool last = i + 1 == segments.size();
    if (child && !last) {
      parent = child->id;
      continue;
    }
    std::string id = child ? child->id : "f" + std::to_string(nextId_++);
    items_[id] = Item{id, parent, segments[i], !last, last ? std::move(content) : std::string()};
    if (last) return id;
    parent = id;
  }
  return parent;
}

const FakeAliyunDrive::Item* FakeAliyunDrive::childNamed(const std::string& parent, const std::string& name) const {
  for (const auto& [id, item] : items_)
    if (item.parent == parent && item.name == name) return &item;
  return nullptr;
}

std::optional<std::string> FakeAliyunDrive::idOfPath(const std::string& path) const {
  std::string at = kRootId;
  for (const auto& segment : segmentsOf(path)) {
    const Item* child = childNamed(at, segment);
    if (!child) return std::nullopt;
    at = child->id;
  }
  return at;
}

std::string FakeAliyunDrive::pathOf(const Item& item) const {
  std::string path = item.name;
  for (std::string parent = item.parent; !parent.empty() && parent != kRootId;) {
    const Item& p = items_.at(parent);
    path = p.name + "/" + path;
    parent = p.parent;
  }
  return path;
}

std::optional<std::string> FakeAliyunDrive::file(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto id = idOfPath(path);
  if (!id || items_.at(*id).folder) return std::nullopt;
  return items_.at(*id).content;
}

bool FakeAliyunDrive::isFolder(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto id = idOfPath(path);
  return id && items_.at(*id).folder;
}

std::optional<std::string> FakeAliyunDrive::fileId(const std::string& path) const {
  std::lock_guard lock(mu_);
  return idOfPath(path);
}

std::vector<std::string> FakeAliyunDrive::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, item] : items_)
    if (id != kRootId) out.push_back(pathOf(item));
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t FakeAliyunDrive::openUploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

std::vector<LoopbackDownload> FakeAliyunDrive::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

std::vector<FakeAliyunDrive::Seen> FakeAliyunDrive::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeAliyunDrive::lines() const {
  std::vector<std::string> out;
  for (const auto& seen : requests()) out.push_back(seen.host + " " + seen.request.method + " " + seen.request.path());
  return out;
}

void FakeAliyunDrive::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

Json FakeAliyunDrive::itemJson(const Item& item) const {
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

LoopbackResponse FakeAliyunDrive::handleApi(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back({"api", request});
  const std::string authorization = request.header("authorization").value_or("");
  const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
  if (token.empty() || token != token_) {
    return expired_.count(token) ? failure(401, "AccessTokenExpired", "AccessToken is expired")
                                 : failure(401, "AccessTokenInvalid", "AccessToken is invalid");
  }
  if (decodedQuery(request)["domain_id"] != domainId_) return failure(400, "InvalidParameter.DomainId");
  if (request.method != "POST") return failure(405, "MethodNotAllowed");
  if (request.header("content-type").value_or("").rfind("application/json", 0) != 0)
    return failure(400, "InvalidParameter.ContentType");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return failure(400, "InvalidParameter.Body");
  if (body.value("drive_id", Json()) != Json(driveId_)) return failure(404, "NotFound.Drive");
  const std::string path = request.path();
  if (path == "/v2/file/list") return list(body);
  if (path == "/v2/file/create") return create(body);
  if (path == "/v2/file/get_upload_url") return getUploadUrl(body);
  if (path == "/v2/file/complete") return complete(body);
  if (path == "/v2/file/get") return get(body);
  if (path == "/v2/file/delete") return remove(body);
  return failure(404, "NotFound.API");
}

LoopbackResponse FakeAliyunDrive::list(const Json& body) {
  const Json parentId = body.value("parent_file_id", Json());
  if (!parentId.is_string()) return failure(400, "InvalidParameter.ParentFileId");
  auto parent = items_.find(parentId.get<std::string>());
  if (parent == items_.end()) return failure(404, "NotFound.File");
  if (!parent->second.folder) return failure(400, "InvalidParameter.ParentFileId", "parent is not a folder");
  const Json limit = body.value("limit", Json(50));
  if (!limit.is_number_integer() || limit.get<int>() < 1 || limit.get<int>() > 100)
    return failure(400, "InvalidParameter.Limit");
  const std::string after = body.value("marker", Json("")).is_string() ? body.value("marker", std::string()) : "";
  std::map<std::string, const Item*> children;
  for (const auto& [id, item] : items_)
    if (item.parent == parent->first) children[item.name] = &item;
  Json items = Json::array();
  std::string last;
  auto it = after.empty() ? children.begin() : children.upper_bound(after);
  for (; it != children.end() && items.size() < limit.get<std::size_t>(); ++it) {
    items.push_back(itemJson(*it->second));
    last = it->first;
  }
  return LoopbackResponse::json(Json{{"items", items}, {"next_marker", it == children.end() ? "" : last}}.dump());
}

Json FakeAliyunDrive::partUrls(const std::string& uploadId, const Json& parts, std::size_t limit) {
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

LoopbackResponse FakeAliyunDrive::create(const Json& body) {
  const Json parentId = body.value("parent_file_id", Json());
  const Json name = body.value("name", Json());
  const Json type = body.value("type", Json());
  const std::string mode = body.value("check_name_mode", Json("")).is_string() ? body.value("check_name_mode", "") : "";
  if (!parentId.is_string() || !name.is_string() || name.get<std::string>().empty() || !type.is_string())
    return failure(400, "InvalidParameter");
  auto parent = items_.find(parentId.get<std::string>());
  if (parent == items_.end()) return failure(404, "NotFound.File", "parent not found");
  if (!parent->second.folder) return failure(400, "InvalidParameter.ParentFileId", "parent is not a folder");
  const Item* existing = childNamed(parent->first, name.get<std::string>());
  if (type == "folder") {
    if (mode != "refuse") return failure(400, "InvalidParameter.CheckNameMode");
    if (existing) {
      Json reply = itemJson(*existing);
      reply["exist"] = true;
      return LoopbackResponse::json(reply.dump(), 201);
    }
    const std::string id = "f" + std::to_string(nextId_++);
    items_[id] = Item{id, parent->first, name.get<std::string>(), true, {}};
    return LoopbackResponse::json(itemJson(items_[id]).dump(), 201);
  }
  if (type != "file") return failure(400, "InvalidParameter.Type");
  if (mode != "overwrite" && mode != "refuse") return failure(400, "InvalidParameter.CheckNameMode");
  if (existing && existing->folder) return failure(409, "AlreadyExist.File", "a folder of that name exists");
  if (existing && mode == "refuse") {
    Json reply = itemJson(*existing);
    reply["exist"] = true;
    return LoopbackResponse::json(reply.dump(), 201);
  }
  const Json parts = body.value("part_info_list", Json::array());
  if (!parts.is_array() || parts.empty()) return failure(400, "InvalidParameter.PartInfoList");
  Upload upload;
  upload.fileId = existing ? existing->id : "f" + std::to_string(nextId_++);
  upload.parent = parent->first;
  upload.name = name.get<std::string>();
  int expected = 1;
  for (const auto& part : parts) {
    if (!part.is_object() || part.value("part_number", 0) != expected++ || !part.value("part_size", Json()).is_number())
      return failure(400, "InvalidParameter.PartInfoList");
    upload.partSizes[part["part_number"].get<int>()] = part["part_size"].get<std::int64_t>();
  }
  const std::string uploadId = "up-" + std::to_string(nextId_++);
  uploads_[uploadId] = upload;
  Json reply = {{"parent_file_id", upload.parent},
                {"part_info_list", partUrls(uploadId, parts, createUrlLimit_)},
                {"upload_id", uploadId},
                {"rapid_upload", false},
                {"type", "file"},
                {"file_id", upload.fileId},
                {"domain_id", domainId_},
                {"drive_id", driveId_},
                {"file_name", upload.name},
                {"location", "cn-beijing"}};
  return LoopbackResponse::json(reply.dump(), 201);
}

LoopbackResponse FakeAliyunDrive::getUploadUrl(const Json& body) {
  const std::string uploadId = body.value("upload_id", Json("")).is_string() ? body.value("upload_id", "") : "";
  auto upload = uploads_.find(uploadId);
  if (upload == uploads_.end() || body.value("file_id", Json()) != Json(upload->second.fileId))
    return failure(404, "NotFound.UploadId");
  const Json parts = body.value("part_info_list", Json::array());
  if (!parts.is_array()) return failure(400, "InvalidParameter.PartInfoList");
  for (const auto& part : parts)
    if (!part.is_object() || !upload->second.partSizes.count(part.value("part_number", 0)))
      return failure(400, "InvalidParameter.PartNumber");
  Json reply = {{"domain_id", domainId_},
                {"drive_id", driveId_},
                {"file_id", upload->second.fileId},
                {"part_info_list", partUrls(uploadId, parts, 10000)},
                {"upload_id", uploadId}};
  return LoopbackResponse::json(reply.dump());
}

LoopbackResponse FakeAliyunDrive::complete(const Json& body) {
  const std::string uploadId = body.value("upload_id", Json("")).is_string() ? body.value("upload_id", "") : "";
  auto upload = uploads_.find(uploadId);
  if (upload == uploads_.end() || body.value("file_id", Json()) != Json(upload->second.fileId))
    return failure(404, "NotFound.UploadId");
  const Json given = body.value("part_info_list", Json::array());
  for (const auto& part : given.is_array() ? given : Json::array()) {
    auto stored = upload->second.parts.find(part.value("part_number", 0));
    if (stored == upload->second.parts.end()) return failure(400, "InvalidPart", "part not uploaded");
    if (part.contains("etag") && part["etag"] != Json(etagOf(stored->second)))
      return failure(400, "InvalidPart", "etag differs");
  }
  std::string whole;
  for (const auto& [number, size] : upload->second.partSizes) {
    auto stored = upload->second.parts.find(number);
    // A part of size 0 needs no upload.
    if (stored == upload->second.parts.end() && size == 0) continue;
    if (stored == upload->second.parts.end()) return failure(400, "InvalidPart", "part not uploaded");
    if (static_cast<std::int64_t>(stored->second.size()) != size) return failure(400, "InvalidPart", "part size");
    whole += stored->second;
  }
  const Upload done = upload->second;
  uploads_.erase(upload);
  // The item of that name is replaced only now; a folder that took the name
  // meanwhile wins.
  if (const Item* existing = childNamed(done.parent, done.name); existing && existing->folder)
    return failure(409, "AlreadyExist.File");
  if (!items_.count(done.parent)) return failure(404, "NotFound.File", "parent not found");
  items_[done.fileId] = Item{done.fileId, done.parent, done.name, false, std::move(whole)};
  return LoopbackResponse::json(itemJson(items_[done.fileId]).dump());
}

LoopbackResponse FakeAliyunDrive::get(const Json& body) {
  const Json id = body.value("file_id", Json());
  auto item = id.is_string() ? items_.find(id.get<std::string>()) : items_.end();
  if (item == items_.end()) return failure(404, "NotFound.File");
  Json reply = itemJson(item->second);
  if (!item->second.folder) {
    const std::string ticket = "d" + std::to_string(nextId_++);
    tickets_[ticket] = item->first;
    reply["download_url"] = download_->url("/download/" + ticket + "?x-oss-expires=1900000000&x-oss-signature=s-" + ticket);
    reply["url"] = reply["download_url"];
  }
  return LoopbackResponse::json(reply.dump());
}

LoopbackResponse FakeAliyunDrive::remove(const Json& body) {
  const Json id = body.value("file_id", Json());
  if (!id.is_string() || id == Json(kRootId)) return failure(400, "InvalidParameter.FileId");
  if (!items_.count(id.get<std::string>())) return failure(404, "NotFound.File");
  std::set<std::string> gone = {id.get<std::string>()};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [itemId, item] : items_)
      if (!gone.count(itemId) && gone.count(item.parent)) more = gone.insert(itemId).second || more;
  }
  for (const auto& itemId : gone) items_.erase(itemId);
  return LoopbackResponse{204, {}, ""};
}

LoopbackResponse FakeAliyunDrive::handleUpload(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back({"upload", request});
  if (request.hasHeader("authorization"))
    return failure(400, "InvalidArgument", "Authorization header conflicts with the signature in the query");
  if (!request.header("content-type").value_or("").empty())
    return failure(403, "SignatureDoesNotMatch", "the upload address is signed without a Content-Type");
  if (request.method != "PUT") return failure(405, "MethodNotAllowed");
  // /part/<upload id>/<part number>
  auto segments = segmentsOf(request.path());
  if (segments.size() != 3 || segments[0] != "part") return failure(404, "NoSuchKey");
  auto upload = uploads_.find(segments[1]);
  if (upload == uploads_.end()) return failure(404, "NoSuchUpload");
  if (decodedQuery(request)["Signature"] != "s-" + segments[1] + "-" + segments[2])
    return failure(403, "SignatureDoesNotMatch");
  const int part = std::stoi(segments[2]);
  if (!upload->second.partSizes.count(part)) return failure(400, "InvalidPartNumber");
  if (refusePart_) {
    int status = *refusePart_;
    refusePart_.reset();
    return failure(status, "Refused");
  }
  upload->second.parts[part] = request.body;
  return LoopbackResponse{200, {{"ETag", etagOf(request.body)}}, ""};
}

LoopbackResponse FakeAliyunDrive::handleDownload(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back({"download", request});
  if (request.hasHeader("authorization"))
    return failure(400, "InvalidArgument", "Authorization header conflicts with the signature in the query");
  auto segments = segmentsOf(request.path());
  if (request.method != "GET" || segments.size() != 2 || segments[0] != "download") return failure(404, "NoSuchKey");
  auto ticket = tickets_.find(segments[1]);
  if (ticket == tickets_.end() || decodedQuery(request)["x-oss-signature"] != "s-" + segments[1])
    return failure(403, "AccessDenied", "the address has expired");
  const std::string id = ticket->second;
  tickets_.erase(ticket);
  auto item = items_.find(id);
  if (item == items_.end() || item->second.folder) return failure(404, "NoSuchKey");
  downloads_.push_back({pathOf(item->second), request.header("range")});
  return LoopbackResponse::download(request, item->second.content);
}

}  // namespace vellari::test
