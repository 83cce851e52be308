/*
 * Answers a client's requests in tests as a cloud drive would, keeping the items in a
 * FakeDriveTree. An upload goes through precreate, which opens a session with the path, size and
 * block digests, then handleUpload, which stores parts in that session, then create, which checks
 * and joins them into an item. A download starts with a link from fileMetas, which handleDownload
 * trades for a one-time ticket that handleContent redeems. Handlers run with the drive's lock held
 * and read the token fields directly; the public token methods go through drive_.locked.
 */
#include "support/drives/fake_baidu_pan.h"

#include "support/multipart_form.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <regex>

namespace vellari::test {

namespace {

using BaiduJson = FakeBaiduPan::Json;
using Fields = std::map<std::string, std::string>;

// Parts with a filename are file uploads and are left out. When a field name comes twice the first
// value stays, as emplace does not overwrite.
Fields formFields(const LoopbackRequest& request) {
  Fields out;
  for (const auto& part : parseMultipart(request))
    if (!part.filename) out.emplace(part.name, part.body);
  return out;
}

// The extra members are merged after errno and before request_id, so a caller can add "errmsg" or
// a list without building the envelope itself.
LoopbackResponse errnoReply(int errnoValue, BaiduJson more = BaiduJson::object()) {
  BaiduJson body = {{"errno", errnoValue}};
  for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = *it;
  body["request_id"] = 4242;
  return LoopbackResponse::json(body.dump());
}

LoopbackResponse ok(BaiduJson more = BaiduJson::object()) { return errnoReply(0, std::move(more)); }

// An absolute path without empty segments or a trailing "/".
bool validPath(const std::string& path) {
  // "/" alone is refused too, so an accepted path has a name to create or delete: "/a/b" passes,
  // while "a/b", "/a/" and "/a//b" do not.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  return path.find("//") == std::string::npos;
}

// "/apps/x" gives "/apps", and "/apps" gives "/" rather than an empty string, because its one
// slash is at position 0.
std::string parentOf(const std::string& path) {
  auto at = path.rfind('/');
  return at == 0 || at == std::string::npos ? "/" : path.substr(0, at);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
std::string baseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string md5Hex(const std::string& bytes) { return hexEncode(digest::md5(bytes)); }

constexpr const char* kBaiduRoot = "/";
constexpr std::uint64_t kFirstFsId = 1000;

// Works because items get their ids from newId with an empty prefix, which makes them plain
// decimal numbers. The root's id "/" would make stoll throw, so callers must keep the root out.
std::int64_t fsIdOf(const FakeDriveTree::Item& item) { return std::stoll(item.id); }

}  // namespace

FakeBaiduPan::FakeBaiduPan(std::string appName) : appName_(std::move(appName)), drive_(kBaiduRoot, kFirstFsId) {
  // The app folder is made before the servers start, so the first request already finds it. With
  // the default name, "/apps" takes id 1000 and "/apps/vellari" takes 1001.
  drive_.locked([&](Tree& tree) { return tree.makeFolders("/apps/" + appName_, ""); });
  api_ = &drive_.serve("api", [this](const LoopbackRequest& r, Tree& t) { return handleApi(r, t); });
  upload_ = &drive_.serve("upload", [this](const LoopbackRequest& r, Tree& t) { return handleUpload(r, t); });
  download_ = &drive_.serve("download", [this](const LoopbackRequest& r, Tree& t) { return handleDownload(r, t); });
  content_ = &drive_.serve("content", [this](const LoopbackRequest& r, Tree& t) { return handleContent(r, t); });
}

std::string FakeBaiduPan::apiOrigin() const { return api_->origin(); }
std::string FakeBaiduPan::uploadOrigin() const { return upload_->origin(); }
std::string FakeBaiduPan::downloadOrigin() const { return download_->origin(); }
std::string FakeBaiduPan::contentOrigin() const { return content_->origin(); }

std::string FakeBaiduPan::accessToken() const {
  return drive_.locked([&](Tree&) { return access_; });
}

std::string FakeBaiduPan::refreshToken() const {
  return drive_.locked([&](Tree&) { return refresh_; });
}

// The replacement token differs from the expired one, so a client still sending the old token gets
// the expired refusal. From a fresh start this sets "baidu-access-unissued-2", and the next
// refresh gives "baidu-access-3".
void FakeBaiduPan::expireAccessToken() {
  drive_.locked([&](Tree&) {
    expired_.insert(access_);
    access_ = "baidu-access-unissued-" + std::to_string(++generation_);
  });
}

std::optional<FakeBaiduPan::Json> FakeBaiduPan::refresh(const std::string& refreshToken) {
  return drive_.locked([&](Tree&) -> std::optional<Json> {
    // A wrong refresh token returns before anything changes, so the current access token stays
    // valid. The refresh token itself is not rotated and can be used again.
    if (refreshToken != refresh_) return std::nullopt;
    expired_.insert(access_);
    access_ = "baidu-access-" + std::to_string(++generation_);
    Json data = {{"accessToken", access_}};
    if (!expiresIn_.is_null()) data["expiresIn"] = expiresIn_;
    return data;
  });
}

void FakeBaiduPan::setRefreshExpiresIn(Json seconds) {
  drive_.locked([&](Tree&) { expiresIn_ = std::move(seconds); });
}

void FakeBaiduPan::putFile(const std::string& path, std::string content) {
  drive_.locked([&](Tree& tree) {
    // Folders come first, since the item needs its parent's id. A file already at the path keeps
    // its id, so an fs id the client has seen still names the file after its content is replaced.
    const std::string parent = tree.makeFolders(parentOf(path), "");
    const Item* existing = tree.find(tree.idOfPath(path).value_or(""));
    tree.put(Item{existing ? existing->id : tree.newId(""), parent, baseNameOf(path), false, std::move(content)});
  });
}

std::vector<std::string> FakeBaiduPan::paths() const {
  std::vector<std::string> out = drive_.paths();
  // The tree builds paths without a leading slash, while clients of this drive use absolute ones.
  for (auto& path : out) path = "/" + path;
  return out;
}

std::vector<std::string> FakeBaiduPan::lines() const {
  std::vector<std::string> out;
  for (const auto& seen : requests()) {
    Fields query = decodedQuery(seen.request);
    std::string line = seen.host + " " + seen.request.method + " " + seen.request.path();
    // The count check comes before the [] lookup, so a request without the parameter, such as one
    // to the content host, gets no trailing blank in its line.
    if (query.count("method")) line += " " + query["method"];
    out.push_back(line);
  }
  return out;
}

// The current token is compared first, and the expired set is consulted just for one that did not
// match. A token in neither place counts as unknown: -6 from the api, 403 with 31045 elsewhere,
// against 111 for an expired one.
std::optional<LoopbackResponse> FakeBaiduPan::checkToken(const Fields& query, bool api) const {
  auto token = query.find("access_token");
  if (token != query.end() && token->second == access_) return std::nullopt;
  const bool expired = token != query.end() && expired_.count(token->second);
  if (api) return expired ? errnoReply(111, {{"errmsg", "access token expired"}}) : errnoReply(-6);
  Json body = {{"error_code", expired ? 111 : 31045},
               {"error_msg", expired ? "Access token expired" : "user not exists"}};
  return LoopbackResponse::json(body.dump(), expired ? 401 : 403);
}

namespace {

// The folder a path's parent names, if it is one.
const FakeDriveTree::Item* baiduParentFolder(const FakeDriveTree::Tree& tree, const std::string& path) {
  const FakeDriveTree::Item* parent = tree.find(tree.idOfPath(parentOf(path)).value_or(""));
  return parent && parent->folder ? parent : nullptr;
}

// The root counts as no item here, because its id is not a number and fsIdOf could not convert it.
// list handles the root by itself.
const FakeDriveTree::Item* baiduItemAt(const FakeDriveTree::Tree& tree, const std::string& path) {
  if (path == kBaiduRoot) return nullptr;
  return tree.find(tree.idOfPath(path).value_or(""));
}

}  // namespace

// The token is checked before the path and the method, so a bad token gets its refusal even on an
// unknown address. The query is a non-const copy because [] adds an empty value for a missing
// parameter, which then matches no method name.
LoopbackResponse FakeBaiduPan::handleApi(const LoopbackRequest& request, Tree& tree) {
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, true)) return *refusal;
  const std::string path = request.path();
  const std::string method = query["method"];
  if (path == "/rest/2.0/xpan/multimedia" && request.method == "GET" && method == "filemetas") return fileMetas(query, tree);
  if (path != "/rest/2.0/xpan/file") return LoopbackResponse::json(R"({"error":"not found"})", 404);
  if (request.method == "GET" && method == "list") return list(query, tree);
  if (request.method != "POST") return errnoReply(2);
  // The form is parsed once the request is known to be a POST; a GET other than list has already
  // been answered with errno 2.
  Fields fields = formFields(request);
  if (method == "create") return create(fields, tree);
  if (method == "precreate") return precreate(fields, tree);
  if (method == "filemanager" && query["opera"] == "delete") return remove(fields, tree);
  return errnoReply(2);
}

LoopbackResponse FakeBaiduPan::list(const Fields& query, Tree& tree) {
  auto dir = query.find("dir");
  if (dir == query.end()) return errnoReply(2);
  const std::string folder = dir->second;
  std::string folderId = tree.rootId();
  if (folder != kBaiduRoot) {
    const Item* it = baiduItemAt(tree, folder);
    // The path syntax has to be checked as well as the lookup: idOfPath skips empty segments, so
    // "/apps/" would otherwise find the folder "/apps".
    if (!it || !it->folder || !validPath(folder)) return errnoReply(-9);
    folderId = it->id;
  }
  Json entries = Json::array();
  // children is keyed by name, so the entries come out sorted by name whatever order the items
  // were created in. Items in deeper folders are not included.
  for (const auto& [name, item] : tree.children(folderId)) {
    const std::string path = "/" + tree.pathOf(*item);
    entries.push_back({{"fs_id", fsIdOf(*item)},
                       {"path", path},
                       {"server_filename", name},
                       {"size", item->content.size()},
                       {"isdir", item->folder ? 1 : 0},
                       {"category", item->folder ? 6 : 4}});
    if (!item->folder) entries.back()["md5"] = md5Hex(item->content);
  }
  return ok({{"guid", 0}, {"list", entries}});
}

// Makes a folder when isdir is "1", else finishes an upload. The path and the parent folder are
// checked first for both, so a parent removed since the precreate also stops the file.
LoopbackResponse FakeBaiduPan::create(const Fields& fields, Tree& tree) {
  auto path = fields.find("path");
  auto isdir = fields.find("isdir");
  if (path == fields.end() || !validPath(path->second) || isdir == fields.end()) return errnoReply(2);
  const std::string target = path->second;
  const Item* parent = baiduParentFolder(tree, target);
  if (!parent) return errnoReply(2, {{"errmsg", "parent folder missing"}});
  const std::string parentId = parent->id;
  if (isdir->second == "1") {
    // A file of that name blocks the folder just as an existing folder does.
    if (baiduItemAt(tree, target)) return errnoReply(-8);
    const Item& folder = tree.put(Item{tree.newId(""), parentId, baseNameOf(target), true, {}});
    return ok({{"fs_id", fsIdOf(folder)}, {"path", target}, {"isdir", 1}});
  }
  auto uploadId = fields.find("uploadid");
  if (uploadId == fields.end()) return errnoReply(2);
  FakeDriveTree::Session* upload = tree.session(uploadId->second);
  // The upload id is bound to the path given at precreate, so it cannot finish a file somewhere
  // else.
  if (!upload || upload->path != target) return errnoReply(31363);
  if (fields.count("rtype") && fields.at("rtype") != "3") return errnoReply(2, {{"errmsg", "only rtype 3 here"}});
  Json blocks = Json::parse(fields.count("block_list") ? fields.at("block_list") : "", nullptr, false);
  if (blocks != Json(upload->blocks)) return errnoReply(31352, {{"errmsg", "block list differs"}});
  if (!fields.count("size") || fields.at("size") != std::to_string(upload->total)) return errnoReply(31355);
  std::string whole;
  // Parts are joined by index, not by arrival, so they may be uploaded in any order. With two
  // blocks, parts 0 and 1 must both be there and match their own digest, or the reply is 31363.
  for (std::size_t i = 0; i < upload->blocks.size(); ++i) {
    auto part = upload->parts.find(static_cast<int>(i));
    if (part == upload->parts.end() || md5Hex(part->second) != upload->blocks[i])
      return errnoReply(31363, {{"errmsg", "block miss"}});
    whole += part->second;
  }
  // Digests alone do not prove the announced size: parts of 4 and 2 bytes need a precreate size of
  // 6.
  if (whole.size() != upload->total) return errnoReply(31355);
  const Item* existing = baiduItemAt(tree, target);
  if (existing && existing->folder) return errnoReply(-8);
  // Overwriting keeps the fs id; a new file takes the next number.
  const std::string id = existing ? existing->id : tree.newId("");
  const Item& file = tree.put(Item{id, parentId, baseNameOf(target), false, std::move(whole)});
  // The session ends after the file is stored. The refusals above leave it open, so a client can
  // upload a bad part again and repeat create with the same id.
  tree.endSession(uploadId->second);
  return ok({{"fs_id", fsIdOf(file)},
             {"md5", md5Hex(file.content)},
             {"server_filename", baseNameOf(target)},
             {"path", target},
             {"size", file.content.size()},
             {"isdir", 0}});
}

// Checks all fields before opening a session, so a refused precreate leaves no open upload behind.
// The target file is untouched until create.
LoopbackResponse FakeBaiduPan::precreate(const Fields& fields, Tree& tree) {
  static const std::regex digest("^[0-9a-f]{32}$");
  auto path = fields.find("path");
  if (path == fields.end() || !validPath(path->second)) return errnoReply(2);
  if (!fields.count("isdir") || fields.at("isdir") != "0" || !fields.count("autoinit") || fields.at("autoinit") != "1")
    return errnoReply(2);
  Json blocks = Json::parse(fields.count("block_list") ? fields.at("block_list") : "", nullptr, false);
  if (!blocks.is_array() || blocks.empty()) return errnoReply(2, {{"errmsg", "block_list"}});
  FakeDriveTree::Session upload;
  upload.path = path->second;
  for (const auto& block : blocks) {
    if (!block.is_string() || !std::regex_match(block.get<std::string>(), digest)) return errnoReply(2);
    upload.blocks.push_back(block.get<std::string>());
  }
  try {
    // A missing size becomes an empty string, for which stoull throws, so it is refused in the
    // same way as a size that is not a number.
    upload.total = std::stoull(fields.count("size") ? fields.at("size") : "");
  } catch (const std::exception&) {
    return errnoReply(2);
  }
  // Every index is asked for, even when the same content was uploaded before: three blocks give
  // [0,1,2].
  Json pending = Json::array();
  for (std::size_t i = 0; i < upload.blocks.size(); ++i) pending.push_back(i);
  const std::string id = tree.startSession("N1-upload-", std::move(upload));
  return ok({{"path", path->second}, {"uploadid", id}, {"return_type", 1}, {"block_list", pending}});
}

// Deletes the entries in order, and a missing one does not stop the rest. Each gets its own errno,
// and the overall one is -9 if any was missing. A path listed twice, or a child listed after its
// folder, is therefore reported as missing.
LoopbackResponse FakeBaiduPan::remove(const Fields& fields, Tree& tree) {
  if (!fields.count("async") || fields.at("async") != "0") return errnoReply(2);
  Json list = Json::parse(fields.count("filelist") ? fields.at("filelist") : "", nullptr, false);
  if (!list.is_array() || list.empty()) return errnoReply(2);
  Json info = Json::array();
  bool missing = false;
  for (const auto& entry : list) {
    if (!entry.is_string()) return errnoReply(2);
    const std::string path = entry.get<std::string>();
    const Item* item = validPath(path) ? baiduItemAt(tree, path) : nullptr;
    if (!item) {
      missing = true;
      info.push_back({{"errno", -9}, {"path", path}});
      continue;
    }
    tree.removeTree(item->id);
    info.push_back({{"errno", 0}, {"path", path}});
  }
  return errnoReply(missing ? -9 : 0, {{"info", info}, {"taskid", 0}});
}

LoopbackResponse FakeBaiduPan::fileMetas(const Fields& query, Tree& tree) {
  Json ids = Json::parse(query.count("fsids") ? query.at("fsids") : "", nullptr, false);
  if (!ids.is_array()) return errnoReply(2);
  const bool withLink = query.count("dlink") && query.at("dlink") == "1";
  Json list = Json::array();
  for (const auto& id : ids) {
    if (!id.is_number_integer()) return errnoReply(2);
    const Item* item = tree.find(std::to_string(id.get<std::int64_t>()));
    // An unknown id is left out of the reply rather than failing the request, so the list can be
    // shorter than the ids asked for.
    if (!item || item->id == tree.rootId()) continue;
    const std::int64_t fsId = fsIdOf(*item);
    Json entry = {{"fs_id", fsId}, {"filename", item->name}, {"path", "/" + tree.pathOf(*item)},
                  {"isdir", item->folder ? 1 : 0}};
    if (!item->folder) {
      entry["size"] = item->content.size();
      entry["md5"] = md5Hex(item->content);
      if (withLink) {
        // handleDownload reads fid and sign back from this link, and the two must agree: file 1002
        // gets "fid=1002" and "sign=FDTAER-1002". The link holds no access token, so the client
        // has to add its own.
        entry["dlink"] = download_->url("/file/" + md5Hex(item->content) + "?fid=" + std::to_string(fsId) +
                                        "&rt=pr&sign=FDTAER-" + std::to_string(fsId) + "&expires=8h");
      }
    }
    list.push_back(std::move(entry));
  }
  return ok({{"list", list}, {"names", Json::object()}});
}

LoopbackResponse FakeBaiduPan::handleUpload(const LoopbackRequest& request, Tree& tree) {
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, false)) return *refusal;
  if (request.path() != "/rest/2.0/pcs/superfile2" || request.method != "POST" || query["method"] != "upload" ||
      query["type"] != "tmpfile")
    return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"param error"})", 400);
  // The session is looked up before the part number, because the valid range depends on its block
  // count.
  FakeDriveTree::Session* upload = tree.session(query["uploadid"]);
  if (!upload || upload->path != query["path"])
    return LoopbackResponse::json(R"({"error_code":31299,"error_msg":"upload id unknown"})", 400);
  // Text that is not a number leaves -1, which the range check refuses. With three blocks the
  // accepted numbers are 0 to 2.
  int partseq = -1;
  try {
    partseq = std::stoi(query["partseq"]);
  } catch (const std::exception&) {
  }
  if (partseq < 0 || partseq >= static_cast<int>(upload->blocks.size()))
    return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"partseq"})", 400);
  auto parts = parseMultipart(request);
  const FormPart* file = findFormPart(parts, "file");
  if (!file || !file->filename) return LoopbackResponse::json(R"({"error_code":31023,"error_msg":"no file"})", 400);
  // Sending a part again replaces its bytes. They are not compared with the block list here; the
  // reply carries the digest of what arrived, and create does the comparison.
  upload->parts[partseq] = file->body;
  return LoopbackResponse::json(Json{{"md5", md5Hex(file->body)}, {"request_id", 4242}}.dump());
}

LoopbackResponse FakeBaiduPan::handleDownload(const LoopbackRequest& request, Tree& tree) {
  Fields query = decodedQuery(request);
  if (auto refusal = checkToken(query, false)) return *refusal;
  // A missing header also differs from the string, so it is refused like a wrong one.
  if (request.header("user-agent") != "pan.baidu.com")
    return LoopbackResponse::json(R"({"error_code":31326,"error_msg":"user is not authorized"})", 403);
  std::int64_t fsId = -1;
  try {
    fsId = std::stoll(query["fid"]);
  } catch (const std::exception&) {
  }
  if (query["sign"] != "FDTAER-" + std::to_string(fsId))
    return LoopbackResponse::json(R"({"error_code":31360,"error_msg":"url expired"})", 403);
  if (const Item* item = tree.find(std::to_string(fsId)); item && !item->folder && item->id != tree.rootId()) {
    // Each accepted request makes a new ticket, so a client that has to start over asks the link
    // again instead of reusing the redirect target.
    const std::string ticket = tree.issueTicket("t", item->id);
    return LoopbackResponse::redirect(302, content_->url("/file/" + std::to_string(fsId) + "?bkt=" + ticket));
  }
  return LoopbackResponse::json(R"({"error_code":31066,"error_msg":"file does not exist"})", 404);
}

LoopbackResponse FakeBaiduPan::handleContent(const LoopbackRequest& request, Tree& tree) {
  Fields query = decodedQuery(request);
  // The method is checked before the ticket is redeemed, so a HEAD request does not use it up.
  if (request.method != "GET") return LoopbackResponse::text("forbidden", 403);
  // The ticket alone decides which file is served; the id in the path is not read. It is spent
  // even if the file has since been deleted, which gives the 404 below.
  const std::optional<std::string> id = tree.redeemTicket(query["bkt"]);
  if (!id) return LoopbackResponse::text("forbidden", 403);
  const Item* item = tree.find(*id);
  if (!item || item->folder) return LoopbackResponse::text("gone", 404);
  // The path is passed in so that the download log shows it with the leading slash, as paths()
  // does.
  return tree.download(request, *item, "/" + tree.pathOf(*item));
}

}  // namespace vellari::test
