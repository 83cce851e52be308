#include "support/drives/fake_baidu_pan.h"

#include "support/stores/fake_http_object_store.h"
#include "support/multipart_form.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <regex>

namespace vellari::test {

namespace {

using Json = FakeBaiduPan::Json;
using Fields = std::map<std::string, std::string>;

Fields formFields(const LoopbackRequest& request) {
  Fields out;
  for (const auto& part : parseMultipart(request))
    if (!part.filename) out.emplace(part.name, part.body);
  return out;
}

LoopbackResponse errnoReply(int errnoValue, Json more = Json::object()) {
  Json body = {{"errno", errnoValue}};
  for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = *it;
  body["request_id"] = 4242;
  return LoopbackResponse::json(body.dump());
}

LoopbackResponse ok(Json more = Json::object()) { return errnoReply(0, std::move(more)); }

// An absolute path without empty segments or a trailing "/".
bool validPath(const std::string& path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  return path.find("//") == std::string::npos;
}

std::string parentOf(const std::string& path) {
  auto at = path.rfind('/');
  return at == 0 || at == std::string::npos ? "/" : path.substr(0, at);
}

std::string baseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string md5Hex(const std::string& bytes) { return hexEncode(digest::md5(bytes)); }

}  // namespace

FakeBaiduPan::FakeBaiduPan(std::string appName) : appName_(std::move(appName)) {
  addFolders("/apps/" + appName_);
  api_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleApi(r); });
  upload_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleUpload(r); });
  download_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleDownload(r); });
  content_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handleContent(r); });
}

FakeBaiduPan::~FakeBaiduPan() {
  api_.reset();
  upload_.reset();
  download_.reset();
  content_.reset();
}

std::string FakeBaiduPan::apiOrigin() const { return api_->origin(); }
std::string FakeBaiduPan::uploadOrigin() const { return upload_->origin(); }
std::string FakeBaiduPan::downloadOrigin() const { return download_->origin(); }
std::string FakeBaiduPan::contentOrigin() const { return content_->origin(); }

std::string FakeBaiduPan::accessToken() const {
  std::lock_guard lock(mu_);
  return access_;
}

std::string FakeBaiduPan::refreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

void FakeBaiduPan::expireAccessToken() {
  std::lock_guard lock(mu_);
  expired_.insert(access_);
  access_ = "baidu-access-unissued-" + std::to_string(++generation_);
}

std::optional<Json> FakeBaiduPan::refresh(const std::string& refreshToken) {
  std::lock_guard lock(mu_);
  if (refreshToken != refresh_) return std::nullopt;
  expired_.insert(access_);
  access_ = "baidu-access-" + std::to_string(++generation_);
  Json data = {{"accessToken", access_}};
  if (!expiresIn_.is_null()) data["expiresIn"] = expiresIn_;
  return data;
}

void FakeBaiduPan::setRefreshExpiresIn(Json seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = std::move(seconds);
}

void FakeBaiduPan::addFolders(const std::string& path) {
  std::string at;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    at += "/" + path.substr(start, end - start);
    if (!items_.count(at)) items_[at] = Item{true, {}, nextFsId_++};
    start = end + 1;
  }
}

void FakeBaiduPan::putFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  if (parentOf(path) != "/") addFolders(parentOf(path));
  items_[path] = Item{false, std::move(content), nextFsId_++};
}

std::optional<std::string> FakeBaiduPan::file(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end() || it->second.folder) return std::nullopt;
  return it->second.content;
}

bool FakeBaiduPan::isFolder(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(path);
  return it != items_.end() && it->second.folder;
}

std::vector<std::string> FakeBaiduPan::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, item] : items_) out.push_back(path);
  return out;
}

std::size_t FakeBaiduPan::openUploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

std::vector<LoopbackDownload> FakeBaiduPan::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

std::vector<FakeBaiduPan::Seen> FakeBaiduPan::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeBaiduPan::lines() const {
  std::vector<std::string> out;
  for (const auto& seen : requests()) {
    Fields query = decodedQuery(seen.request);
    std::string line = seen.host + " " + seen.request.method + " " + seen.request.path();
    if (query.count("method")) line += " " + query["method"];
    out.push_back(line);
  }
  return out;
}

void FakeBaiduPan::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void FakeBaiduPan::record(const std::string& host, const LoopbackRequest& request) {
  seen_.push_back({host, request});
}

std::optional<LoopbackResponse> FakeBaiduPan::checkToken(const Fields& query, bool api) const {
  auto token = query.find("access_token");
  if (token != query.end() && token->second == access_) return std::nullopt;
  const bool expired = token != query.end() && expired_.count(token->second);
  if (api) return expired ? errnoReply(111, {{"errmsg", "access token expired"}}) : errnoReply(-6);
  Json body = {{"error_code", expired ? 111 : 31045},
               {"error_msg", expired ? "Access token expired" : "user not exists"}};
  return LoopbackResponse::json(body.dump(), expired ? 401 : 403);
}

bool FakeBaiduPan::parentIsFolder(const std::string& path) const {
  const std::string parent = parentOf(path);
  if (parent == "/") return true;
  auto it = items_.find(parent);
  return it != items_.end() && it->second.folder;
}

LoopbackResponse FakeBaiduPan::handleApi(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  record("api", request);
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, true)) return *refusal;
  const std::string path = request.path();
  const std::string method = query["method"];
  if (path == "/rest/2.0/xpan/multimedia" && request.method == "GET" && method == "filemetas") return fileMetas(query);
  if (path != "/rest/2.0/xpan/file") return LoopbackResponse::json(R"({"error":"not found"})", 404);
  if (request.method == "GET" && method == "list") return list(query);
  if (request.method != "POST") return errnoReply(2);
  Fields fields = formFields(request);
  if (method == "create") return create(fields);
  if (method == "precreate") return precreate(fields);
  if (method == "filemanager" && query["opera"] == "delete") return remove(fields);
  return errnoReply(2);
}

LoopbackResponse FakeBaiduPan::list(const Fields& query) {
  auto dir = query.find("dir");
  if (dir == query.end()) return errnoReply(2);
  const std::string folder = dir->second;
  if (folder != "/") {
    auto it = items_.find(folder);
    if (it == items_.end() || !it->second.folder) return errnoReply(-9);
  }
  Json entries = Json::array();
  for (const auto& [path, item] : items_) {
    if (parentOf(path) != folder) continue;
    entries.push_back({{"fs_id", item.fsId},
                       {"path", path},
                       {"server_filename", baseNameOf(path)},
                       {"size", item.content.size()},
                       {"isdir", item.folder ? 1 : 0},
                       {"category", item.folder ? 6 : 4}});
    if (!item.folder) entries.back()["md5"] = md5Hex(item.content);
  }
  return ok({{"guid", 0}, {"list", entries}});
}

LoopbackResponse FakeBaiduPan::create(const Fields& fields) {
  auto path = fields.find("path");
  auto isdir = fields.find("isdir");
  if (path == fields.end() || !validPath(path->second) || isdir == fields.end()) return errnoReply(2);
  const std::string target = path->second;
  if (!parentIsFolder(target)) return errnoReply(2, {{"errmsg", "parent folder missing"}});
  if (isdir->second == "1") {
    if (items_.count(target)) return errnoReply(-8);
    items_[target] = Item{true, {}, nextFsId_++};
    return ok({{"fs_id", items_[target].fsId}, {"path", target}, {"isdir", 1}});
  }
  auto uploadId = fields.find("uploadid");
  if (uploadId == fields.end()) return errnoReply(2);
  auto upload = uploads_.find(uploadId->second);
  if (upload == uploads_.end() || upload->second.path != target) return errnoReply(31363);
  if (fields.count("rtype") && fields.at("rtype") != "3") return errnoReply(2, {{"errmsg", "only rtype 3 here"}});
  Json blocks = Json::parse(fields.count("block_list") ? fields.at("block_list") : "", nullptr, false);
  if (blocks != Json(upload->second.blocks)) return errnoReply(31352, {{"errmsg", "block list differs"}});
  if (!fields.count("size") || fields.at("size") != std::to_string(upload->second.size)) return errnoReply(31355);
  std::string whole;
  for (std::size_t i = 0; i < upload->second.blocks.size(); ++i) {
    auto part = upload->second.parts.find(static_cast<int>(i));
    if (part == upload->second.parts.end() || md5Hex(part->second) != upload->second.blocks[i])
      return errnoReply(31363, {{"errmsg", "block miss"}});
    whole += part->second;
  }
  if (whole.size() != upload->second.size) return errnoReply(31355);
  auto existing = items_.find(target);
  if (existing != items_.end() && existing->second.folder) return errnoReply(-8);
  const std::int64_t fsId = existing != items_.end() ? existing->second.fsId : nextFsId_++;
  items_[target] = Item{false, std::move(whole), fsId};
  uploads_.erase(upload);
  return ok({{"fs_id", fsId},
             {"md5", md5Hex(items_[target].content)},
             {"server_filename", baseNameOf(target)},
             {"path", target},
             {"size", items_[target].content.size()},
             {"isdir", 0}});
}

LoopbackResponse FakeBaiduPan::precreate(const Fields& fields) {
  static const std::regex digest("^[0-9a-f]{32}$");
  auto path = fields.find("path");
  if (path == fields.end() || !validPath(path->second)) return errnoReply(2);
  if (!fields.count("isdir") || fields.at("isdir") != "0" || !fields.count("autoinit") || fields.at("autoinit") != "1")
    return errnoReply(2);
  Json blocks = Json::parse(fields.count("block_list") ? fields.at("block_list") : "", nullptr, false);
  if (!blocks.is_array() || blocks.empty()) return errnoReply(2, {{"errmsg", "block_list"}});
  Upload upload;
  upload.path = path->second;
  for (const auto& block : blocks) {
    if (!block.is_string() || !std::regex_match(block.get<std::string>(), digest)) return errnoReply(2);
    upload.blocks.push_back(block.get<std::string>());
  }
  try {
    upload.size = std::stoull(fields.count("size") ? fields.at("size") : "");
  } catch (const std::exception&) {
    return errnoReply(2);
  }
  const std::string id = "N1-upload-" + std::to_string(nextUpload_++);
  Json pending = Json::array();
  for (std::size_t i = 0; i < upload.blocks.size(); ++i) pending.push_back(i);
  uploads_[id] = std::move(upload);
  return ok({{"path", path->second}, {"uploadid", id}, {"return_type", 1}, {"block_list", pending}});
}

LoopbackResponse FakeBaiduPan::remove(const Fields& fields) {
  if (!fields.count("async") || fields.at("async") != "0") return errnoReply(2);
  Json list = Json::parse(fields.count("filelist") ? fields.at("filelist") : "", nullptr, false);
  if (!list.is_array() || list.empty()) return errnoReply(2);
  Json info = Json::array();
  bool missing = false;
  for (const auto& entry : list) {
    if (!entry.is_string()) return errnoReply(2);
    const std::string path = entry.get<std::string>();
    if (!items_.count(path)) {
      missing = true;
      info.push_back({{"errno", -9}, {"path", path}});
      continue;
    }
    for (auto it = items_.begin(); it != items_.end();) {
      it = it->first == path || isBelow(it->first, path) ? items_.erase(it) : std::next(it);
    }
    info.push_back({{"errno", 0}, {"path", path}});
  }
  return errnoReply(missing ? -9 : 0, {{"info", info}, {"taskid", 0}});
}

LoopbackResponse FakeBaiduPan::fileMetas(const Fields& query) {
  Json ids = Json::parse(query.count("fsids") ? query.at("fsids") : "", nullptr, false);
  if (!ids.is_array()) return errnoReply(2);
  const bool withLink = query.count("dlink") && query.at("dlink") == "1";
  Json list = Json::array();
  for (const auto& id : ids) {
    if (!id.is_number_integer()) return errnoReply(2);
    for (const auto& [path, item] : items_) {
      if (item.fsId != id.get<std::int64_t>()) continue;
      Json entry = {{"fs_id", item.fsId}, {"filename", baseNameOf(path)}, {"path", path}, {"isdir", item.folder ? 1 : 0}};
      if (!item.folder) {
        entry["size"] = item.content.size();
        entry["md5"] = md5Hex(item.content);
        if (withLink) {
          entry["dlink"] = download_->url("/file/" + md5Hex(item.content) + "?fid=" + std::to_string(item.fsId) +
                                          "&rt=pr&sign=FDTAER-" + std::to_string(item.fsId) + "&expires=8h");
        }
      }
      list.push_back(std::move(entry));
    }
  }
  return ok({{"list", list}, {"names", Json::object()}});
}

LoopbackResponse FakeBaiduPan::handleUpload(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  record("upload", request);
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, false)) return *refusal;
  if (request.path() != "/rest/2.0/pcs/superfile2" || request.method != "POST" || query["method"] != "upload" ||
      query["type"] != "tmpfile")
    return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"param error"})", 400);
  auto upload = uploads_.find(query["uploadid"]);
  if (upload == uploads_.end() || upload->second.path != query["path"])
    return LoopbackResponse::json(R"({"error_code":31299,"error_msg":"upload id unknown"})", 400);
  int partseq = -1;
  try {
    partseq = std::stoi(query["partseq"]);
  } catch (const std::exception&) {
  }
  if (partseq < 0 || partseq >= static_cast<int>(upload->second.blocks.size()))
    return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"partseq"})", 400);
  auto parts = parseMultipart(request);
  const FormPart* file = findFormPart(parts, "file");
  if (!file || !file->filename) return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"no file"})", 400);
  upload->second.parts[partseq] = file->body;
  return LoopbackResponse::json(Json{{"md5", md5Hex(file->body)}, {"request_id", 4242}}.dump());
}

LoopbackResponse FakeBaiduPan::handleDownload(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  record("download", request);
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, false)) return *refusal;
  if (request.header("user-agent") != "pan.baidu.com")
    return LoopbackResponse::json(R"({"error_code":31326,"error_msg":"user is not authorized"})", 403);
  std::int64_t fsId = -1;
  try {
    fsId = std::stoll(query["fid"]);
  } catch (const std::exception&) {
  }
  if (query["sign"] != "FDTAER-" + std::to_string(fsId))
    return LoopbackResponse::json(R"({"error_code":31360,"error_msg":"url expired"})", 403);
  for (const auto& [path, item] : items_) {
    if (item.fsId != fsId || item.folder) continue;
    const std::string ticket = "t" + std::to_string(nextTicket_++);
    tickets_[ticket] = path;
    return LoopbackResponse::redirect(302, content_->url("/file/" + std::to_string(fsId) + "?bkt=" + ticket));
  }
  return LoopbackResponse::json(R"({"error_code":31066,"error_msg":"file does not exist"})", 404);
}

LoopbackResponse FakeBaiduPan::handleContent(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  record("content", request);
  Fields query = decodedQuery(request);
  auto ticket = tickets_.find(query["bkt"]);
  if (request.method != "GET" || ticket == tickets_.end()) return LoopbackResponse::text("forbidden", 403);
  auto item = items_.find(ticket->second);
  tickets_.erase(ticket);
  if (item == items_.end() || item->second.folder) return LoopbackResponse::text("gone", 404);
  downloads_.push_back({item->first, request.header("range")});
  return LoopbackResponse::download(request, item->second.content);
}

}  // namespace vellari::test
