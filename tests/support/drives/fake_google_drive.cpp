#include "support/drives/fake_google_drive.h"

#include "support/stores/fake_http_object_store.h"
#include "utils/json_types.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace vellari::test {

namespace {

constexpr const char* kAppDataFolder = "appDataFolder";
constexpr std::uint64_t kChunkQuantum = 256 * 1024;

LoopbackResponse driveError(int status, const std::string& reason, const std::string& message) {
  Json body = {{"error",
                {{"code", status},
                 {"message", message},
                 {"errors", Json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
  return LoopbackResponse::json(body.dump(), status);
}

std::map<std::string, std::string> decodedForm(const std::string& raw) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : rawQuery(raw)) out[formDecode(k)] = formDecode(v);
  return out;
}

// One condition of a files.list query.
struct Condition {
  std::string field;  // "parents", "name", "trashed", "mimeType"
  std::string op;     // "in", "=", "!="
  std::string value;
};

// Reads a quoted literal at `at` ('...' with \' and \\), advancing past it.
std::optional<std::string> literal(const std::string& q, std::size_t& at) {
  if (at >= q.size() || q[at] != '\'') return std::nullopt;
  std::string out;
  for (++at; at < q.size(); ++at) {
    if (q[at] == '\\') {
      if (++at >= q.size()) return std::nullopt;
      out += q[at];
    } else if (q[at] == '\'') {
      ++at;
      return out;
    } else {
      out += q[at];
    }
  }
  return std::nullopt;
}

bool skip(const std::string& q, std::size_t& at, const std::string& word) {
  if (q.compare(at, word.size(), word) != 0) return false;
  at += word.size();
  return true;
}

// The grammar a sync target's lookups use; anything else is refused, as
// Drive refuses a query it cannot parse.
std::optional<std::vector<Condition>> parseFilesQuery(const std::string& q) {
  std::vector<Condition> out;
  std::size_t at = 0;
  while (true) {
    Condition c;
    if (q.compare(at, 1, "'") == 0) {
      auto v = literal(q, at);
      if (!v || !skip(q, at, " in parents")) return std::nullopt;
      c = {"parents", "in", *v};
    } else if (skip(q, at, "trashed = ")) {
      if (skip(q, at, "false")) c = {"trashed", "=", "false"};
      else if (skip(q, at, "true")) c = {"trashed", "=", "true"};
      else return std::nullopt;
    } else {
      std::string field;
      if (skip(q, at, "name ")) field = "name";
      else if (skip(q, at, "mimeType ")) field = "mimeType";
      else return std::nullopt;
      std::string op;
      if (skip(q, at, "!= ")) op = "!=";
      else if (skip(q, at, "= ")) op = "=";
      else return std::nullopt;
      auto v = literal(q, at);
      if (!v) return std::nullopt;
      c = {field, op, *v};
    }
    out.push_back(c);
    if (at == q.size()) return out;
    if (!skip(q, at, " and ")) return std::nullopt;
  }
}

// The parts of a multipart/related body: each part's headers and content.
struct Part {
  std::string headers, content;
};

std::optional<std::vector<Part>> multipartRelated(const std::string& contentType, const std::string& body) {
  static const std::regex pattern("^multipart/related; boundary=(.+)$");
  std::smatch m;
  if (!std::regex_match(contentType, m, pattern)) return std::nullopt;
  const std::string delimiter = "--" + m[1].str();
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return std::nullopt;
  std::vector<Part> parts;
  std::size_t at = delimiter.size() + 2;
  while (true) {
    std::size_t end = body.find("\r\n" + delimiter, at);
    if (end == std::string::npos) return std::nullopt;
    std::string whole = body.substr(at, end - at);
    std::size_t split = whole.find("\r\n\r\n");
    if (split == std::string::npos) return std::nullopt;
    parts.push_back({whole.substr(0, split), whole.substr(split + 4)});
    at = end + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

}  // namespace

FakeGoogleDrive::FakeGoogleDrive() : tokens_("gd-", kClientId) {
  api_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handle(r); });
  oauth_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) {
    if (r.path() != "/token") return LoopbackResponse::json("{\"error\":\"not_found\"}", 404);
    return tokens_.grant(r);
  });
}

FakeGoogleDrive::~FakeGoogleDrive() {
  api_.reset();
  oauth_.reset();
}

std::string FakeGoogleDrive::apiOrigin() const { return api_->origin(); }
std::string FakeGoogleDrive::tokenUrl() const { return oauth_->url("/token"); }

std::string FakeGoogleDrive::newId() { return "f" + std::to_string(++serial_) + "x"; }

std::string FakeGoogleDrive::nextModifiedTime() {
  // Later by one millisecond with every change, from a fixed day on.
  const int n = ++modifications_;
  char text[40];
  std::snprintf(text, sizeof text, "2026-06-01T%02d:%02d:%02d.%03dZ", n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60,
                n % 1000);
  return text;
}

Json FakeGoogleDrive::metadata(const Item& item) const {
  return {{"kind", "drive#file"}, {"id", item.id}, {"name", item.name}, {"mimeType", item.mimeType}};
}

std::optional<std::string> FakeGoogleDrive::childNamed(const std::string& parent, const std::string& name) const {
  for (const auto& id : order_) {
    const Item& item = items_.at(id);
    if (item.parent == parent && item.name == name) return id;
  }
  return std::nullopt;
}

std::string FakeGoogleDrive::idAt(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::string at = kAppDataFolder;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    auto child = childNamed(at, path.substr(start, end - start));
    if (!child) return "";
    at = *child;
    start = end + 1;
  }
  return at;
}

std::optional<std::string> FakeGoogleDrive::fileAt(const std::string& path) const {
  const std::string id = idAt(path);
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.mimeType == kFolderMime) return std::nullopt;
  return it->second.content;
}

void FakeGoogleDrive::replaceContent(const std::string& id, std::string content) {
  std::lock_guard lock(mu_);
  items_.at(id).content = std::move(content);
}

std::size_t FakeGoogleDrive::countNamed(const std::string& parentId, const std::string& name) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, item] : items_) n += item.parent == parentId && item.name == name;
  return n;
}

std::size_t FakeGoogleDrive::fileCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, item] : items_) n += item.mimeType != kFolderMime;
  return n;
}

std::size_t FakeGoogleDrive::openSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void FakeGoogleDrive::loseFinalChunk() {
  std::lock_guard lock(mu_);
  loseNext_ = true;
}

std::string FakeGoogleDrive::addItem(const std::string& parentId, const std::string& name,
                                     std::optional<std::string> content, std::optional<std::string> modifiedTime) {
  std::lock_guard lock(mu_);
  Item item{newId(), name, content ? "application/octet-stream" : kFolderMime, parentId, content.value_or("")};
  item.modifiedTime = modifiedTime ? *modifiedTime : nextModifiedTime();
  items_[item.id] = item;
  order_.push_back(item.id);
  return item.id;
}

std::vector<std::string> FakeGoogleDrive::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<LoopbackRequest> FakeGoogleDrive::rawRequests() const { return api_->requests(); }

void FakeGoogleDrive::removeTree(const std::string& id) {
  std::vector<std::string> children;
  for (const auto& other : order_)
    if (items_.at(other).parent == id) children.push_back(other);
  for (const auto& child : children) removeTree(child);
  items_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

LoopbackResponse FakeGoogleDrive::list(const std::map<std::string, std::string>& query) {
  auto q = query.find("q");
  auto conditions = parseFilesQuery(q == query.end() ? std::string() : q->second);
  if (!conditions) return driveError(400, "invalid", "Invalid Value");
  // Items of the application-data space are listed only when the request
  // names that space.
  auto spaces = query.find("spaces");
  const bool appData = spaces != query.end() && spaces->second == kAppDataFolder;
  std::size_t pageSize = 100;
  if (auto p = query.find("pageSize"); p != query.end()) pageSize = std::stoul(p->second);
  Json files = Json::array();
  for (const auto& id : order_) {
    if (!appData || files.size() >= pageSize) break;
    const Item& item = items_.at(id);
    bool match = true;
    for (const auto& c : *conditions) {
      if (c.field == "parents") match = match && item.parent == c.value;
      if (c.field == "name") match = match && item.name == c.value;
      if (c.field == "trashed") match = match && c.value == "false";
      if (c.field == "mimeType") match = match && ((item.mimeType == c.value) == (c.op == "="));
    }
    if (match) {
      files.push_back(
          {{"id", item.id}, {"name", item.name}, {"mimeType", item.mimeType}, {"modifiedTime", item.modifiedTime}});
    }
  }
  // The one order the client may ask for; otherwise creation order.
  if (auto order = query.find("orderBy"); order != query.end() && order->second == "modifiedTime desc") {
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
      return a["modifiedTime"].get<std::string>() > b["modifiedTime"].get<std::string>();
    });
  }
  return LoopbackResponse::json(Json{{"files", files}}.dump());
}

LoopbackResponse FakeGoogleDrive::handle(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request.method + " " + request.target);
  const std::string path = request.path();
  const auto query = decodedForm(request.query());

  // A session's chunks carry no token: the session address is the grant.
  if (request.method == "PUT" && path == "/upload/drive/v3/files" && query.count("upload_id"))
    return chunk(request, query.at("upload_id"));

  if (auto refusal = tokens_.check(request)) {
    LoopbackResponse r = driveError(401, "authError",
                                    *refusal == TokenRefusal::expired ? "Request had invalid authentication "
                                                                        "credentials: the access token expired."
                                                                      : "Request had invalid authentication credentials.");
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=invalid_token");
    return r;
  }

  static const std::string files = "/drive/v3/files";
  static const std::string uploads = "/upload/drive/v3/files";
  if (path == files && request.method == "GET") return list(query);
  if (path == files && request.method == "POST") {
    Json meta = Json::parse(request.body, nullptr, false);
    if (!meta.is_object() || !meta.contains("name")) return driveError(400, "required", "Required parameter: name");
    std::string parent = kAppDataFolder;
    if (meta.contains("parents")) parent = meta["parents"].at(0).get<std::string>();
    if (parent != kAppDataFolder && !items_.count(parent)) return driveError(404, "notFound", "File not found: " + parent);
    Item item{newId(), meta["name"].get<std::string>(), meta.value("mimeType", "application/octet-stream"), parent, ""};
    item.modifiedTime = nextModifiedTime();
  items_[item.id] = item;
    order_.push_back(item.id);
    return LoopbackResponse::json(Json{{"id", item.id}}.dump());
  }
  if (path.starts_with(files + "/")) {
    const std::string id = path.substr(files.size() + 1);
    auto it = items_.find(id);
    if (it == items_.end()) return driveError(404, "notFound", "File not found: " + id);
    if (request.method == "GET") {
      if (query.count("alt") == 0 || query.at("alt") != "media")
        return LoopbackResponse::json(metadata(it->second).dump());
      if (it->second.mimeType == kFolderMime)
        return driveError(403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
      return LoopbackResponse::text(it->second.content, 200, "application/octet-stream");
    }
    if (request.method == "DELETE") {
      removeTree(id);
      return LoopbackResponse::text("", 204);
    }
    return driveError(405, "methodNotAllowed", "Method not allowed");
  }
  if (path == uploads && request.method == "POST") return upload(request, query, "");
  if (path.starts_with(uploads + "/") && request.method == "PATCH")
    return upload(request, query, path.substr(uploads.size() + 1));
  return driveError(404, "notFound", "Not Found");
}

LoopbackResponse FakeGoogleDrive::upload(const LoopbackRequest& request, const std::map<std::string, std::string>& query,
                                         const std::string& fileId) {
  const std::string type = query.count("uploadType") ? query.at("uploadType") : "";
  if (!fileId.empty()) {
    auto it = items_.find(fileId);
    if (it == items_.end()) return driveError(404, "notFound", "File not found: " + fileId);
    if (it->second.mimeType == kFolderMime) return driveError(400, "invalid", "A folder has no content");
  }
  if (type == "media") {
    if (fileId.empty()) return driveError(400, "invalid", "media uploads here only replace a file");
    items_[fileId].content = request.body;
    items_[fileId].modifiedTime = nextModifiedTime();
    return LoopbackResponse::json(metadata(items_[fileId]).dump());
  }
  if (type == "multipart") {
    if (!fileId.empty()) return driveError(400, "invalid", "multipart uploads here only create a file");
    auto parts = multipartRelated(request.header("content-type").value_or(""), request.body);
    if (!parts || parts->size() != 2) return driveError(400, "badContent", "Malformed multipart body.");
    Json meta = Json::parse((*parts)[0].content, nullptr, false);
    if (!meta.is_object() || !meta.contains("name") || !meta.contains("parents"))
      return driveError(400, "badContent", "Malformed metadata.");
    const std::string parent = meta["parents"].at(0).get<std::string>();
    if (parent != kAppDataFolder && !items_.count(parent)) return driveError(404, "notFound", "File not found: " + parent);
    Item item{newId(), meta["name"].get<std::string>(), "application/octet-stream", parent, (*parts)[1].content};
    item.modifiedTime = nextModifiedTime();
  items_[item.id] = item;
    order_.push_back(item.id);
    return LoopbackResponse::json(metadata(item).dump());
  }
  if (type == "resumable") {
    auto length = request.header("x-upload-content-length");
    Json meta = Json::parse(request.body, nullptr, false);
    if (!length || !meta.is_object()) return driveError(400, "badContent", "Malformed resumable request.");
    Session session;
    session.total = std::stoull(*length);
    if (!fileId.empty()) {
      session.fileId = fileId;
    } else {
      if (!meta.contains("name") || !meta.contains("parents")) return driveError(400, "required", "name, parents");
      session.parent = meta["parents"].at(0).get<std::string>();
      if (session.parent != kAppDataFolder && !items_.count(session.parent))
        return driveError(404, "notFound", "File not found: " + session.parent);
    }
    session.name = meta.value("name", "");
    const std::string id = "s" + std::to_string(++serial_);
    sessions_[id] = std::move(session);
    LoopbackResponse r = LoopbackResponse::text("", 200);
    r.headers.emplace_back("Location", api_->url("/upload/drive/v3/files?uploadType=resumable&upload_id=" + id));
    return r;
  }
  return driveError(400, "invalid", "Invalid value for uploadType");
}

LoopbackResponse FakeGoogleDrive::chunk(const LoopbackRequest& request, const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return driveError(404, "notFound", "No such upload session.");
  Session& session = it->second;
  static const std::regex rangePattern("^bytes (\\d+)-(\\d+)/(\\d+)$");
  std::smatch m;
  const std::string range = request.header("content-range").value_or("");
  if (!std::regex_match(range, m, rangePattern)) return driveError(400, "badContent", "Content-Range");
  const std::uint64_t first = std::stoull(m[1]), last = std::stoull(m[2]), total = std::stoull(m[3]);
  if (total != session.total || first != session.received.size() || last + 1 - first != request.body.size() ||
      last >= total)
    return driveError(400, "badContent", "Content-Range does not match the session");
  if (last + 1 < total && request.body.size() % kChunkQuantum != 0)
    return driveError(400, "badContent", "Chunks but the last must be a multiple of 256 KiB");
  auto incomplete = [&]() {
    LoopbackResponse r = LoopbackResponse::text("", 308);
    if (!session.received.empty())
      r.headers.emplace_back("Range", "bytes=0-" + std::to_string(session.received.size() - 1));
    return r;
  };
  if (loseNext_ && session.received.size() + request.body.size() == session.total) {
    loseNext_ = false;
    return incomplete();
  }
  session.received += request.body;
  if (session.received.size() < session.total) return incomplete();
  Item item;
  if (session.fileId) {
    item = items_.at(*session.fileId);
    item.content = std::move(session.received);
    item.modifiedTime = nextModifiedTime();
  items_[item.id] = item;
  } else {
    item = Item{newId(), session.name, "application/octet-stream", session.parent, std::move(session.received)};
    item.modifiedTime = nextModifiedTime();
  items_[item.id] = item;
    order_.push_back(item.id);
  }
  sessions_.erase(it);
  return LoopbackResponse::json(metadata(item).dump(), 200);
}

}  // namespace vellari::test
