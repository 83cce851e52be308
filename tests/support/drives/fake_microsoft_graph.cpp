#include "support/drives/fake_microsoft_graph.h"

#include "plugins/common/request_helpers.h"
#include "support/stores/fake_http_object_store.h"
#include "utils/json_types.h"

#include <regex>

namespace vellari::test {

namespace {

LoopbackResponse graphError(int status, const std::string& code, const std::string& message) {
  return LoopbackResponse::json(Json{{"error", {{"code", code}, {"message", message}}}}.dump(), status);
}

std::string nameOf(const std::string& key) { return key.substr(key.rfind('/') + 1); }

}  // namespace

FakeMicrosoftGraph::FakeMicrosoftGraph() : tokens_("ms-", kClientId) {
  tokens_.requireScope(kScope);
  graph_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handle(r); });
  storage_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return storage(r); });
  identity_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) {
    if (r.path() != "/common/oauth2/v2.0/token") return LoopbackResponse::json("{\"error\":\"not_found\"}", 404);
    return tokens_.grant(r);
  });
}

FakeMicrosoftGraph::~FakeMicrosoftGraph() {
  graph_.reset();
  storage_.reset();
  identity_.reset();
}

std::string FakeMicrosoftGraph::graphBase() const { return graph_->url("/v1.0"); }
std::string FakeMicrosoftGraph::identityOrigin() const { return identity_->origin(); }

std::optional<std::string> FakeMicrosoftGraph::fileAt(const std::string& root, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(root + "/" + path);
  if (it == items_.end() || it->second.folder) return std::nullopt;
  return it->second.content;
}

bool FakeMicrosoftGraph::folderAt(const std::string& root, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(root + "/" + path);
  return it != items_.end() && it->second.folder;
}

std::size_t FakeMicrosoftGraph::openSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void FakeMicrosoftGraph::loseFinalFragment() {
  std::lock_guard lock(mu_);
  loseFinal_ = true;
}

std::vector<std::string> FakeMicrosoftGraph::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeMicrosoftGraph::storageRequests() const {
  std::lock_guard lock(mu_);
  return storageRequests_;
}

std::vector<LoopbackRequest> FakeMicrosoftGraph::rawStorageRequests() const { return storage_->requests(); }

std::vector<LoopbackDownload> FakeMicrosoftGraph::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

// The key of the item's parent: "" when the parent is a drive root.
std::string FakeMicrosoftGraph::parentOf(const std::string& key) const {
  auto slash = key.rfind('/');
  std::string parent = key.substr(0, slash);
  return parent.find('/') == std::string::npos ? "" : parent;
}

LoopbackResponse FakeMicrosoftGraph::handle(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request.method + " " + request.target);
  if (auto refusal = tokens_.check(request)) {
    return graphError(401, "InvalidAuthenticationToken",
                      *refusal == TokenRefusal::expired ? "Lifetime validation failed, the token is expired."
                      : *refusal == TokenRefusal::missing ? "Access token is empty."
                                                          : "IDX14100: JWT is not well formed.");
  }
  // <root>[:/<path>:][/<action>]
  static const std::regex pattern(
      "^/v1\\.0(/me/drive/special/approot|/me/drive/root|/drives/([^/:]+)/root)(?::/([^:]*):)?(/content|/children|/"
      "createUploadSession)?$");
  std::smatch m;
  const std::string path = request.path();
  if (!std::regex_match(path, m, pattern)) return graphError(400, "invalidRequest", "Invalid request");
  std::string root = m[1].str() == "/me/drive/special/approot" ? "approot"
                     : m[1].str() == "/me/drive/root"           ? "me"
                                                                : "drive:" + percentDecode(m[2].str());
  std::string itemPath;
  if (m[3].matched) {
    // Segments arrive percent-encoded; the separators stay.
    const std::string raw = m[3].str();
    if (raw.empty() || raw.front() == '/' || raw.back() == '/' || raw.find("//") != std::string::npos)
      return graphError(400, "invalidRequest", "Invalid path");
    itemPath = percentDecode(raw);
    if (itemPath.find(':') != std::string::npos) return graphError(400, "invalidRequest", "Invalid path");
  }
  const std::string key = itemPath.empty() ? root : root + "/" + itemPath;
  const std::string action = m[4].str();
  auto item = items_.find(key);
  const bool isRoot = itemPath.empty();
  const bool exists = isRoot || item != items_.end();
  auto parentExists = [&]() {
    const std::string parent = parentOf(key);
    return parent.empty() || (items_.count(parent) && items_.at(parent).folder);
  };
  auto itemJson = [&](const std::string& k, const Item& it) {
    Json j = {{"id", "i" + std::to_string(std::hash<std::string>{}(k) % 100000)}, {"name", nameOf(k)}};
    if (it.folder) {
      j["folder"] = {{"childCount", 0}};
    } else {
      j["file"] = Json::object();
      j["size"] = it.content.size();
    }
    return j;
  };

  if (action == "/content" && request.method == "GET") {
    if (!exists || isRoot || item->second.folder) return graphError(404, "itemNotFound", "The resource could not be found.");
    const std::string ticket = "t" + std::to_string(++serial_);
    return LoopbackResponse::redirect(302, storage_->url("/download/" + ticket + "?path=" +
                                                        strictUrlEncode(key) + "&tempauth=" + ticket));
  }
  if (action == "/content" && request.method == "PUT") {
    if (isRoot || !parentExists()) return graphError(404, "itemNotFound", "The parent could not be found.");
    if (exists && item->second.folder) return graphError(409, "nameAlreadyExists", "A folder has this name.");
    const bool created = !exists;
    items_[key] = Item{false, request.body};
    return LoopbackResponse::json(itemJson(key, items_[key]).dump(), created ? 201 : 200);
  }
  if (action == "/children" && request.method == "POST") {
    if (!exists || (!isRoot && !item->second.folder)) return graphError(404, "itemNotFound", "Parent not found.");
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body.contains("folder") ||
        request.header("content-type").value_or("").rfind("application/json", 0) != 0)
      return graphError(400, "invalidRequest", "Invalid request body");
    const std::string child = key + "/" + body["name"].get<std::string>();
    if (items_.count(child)) {
      if (body.value("@microsoft.graph.conflictBehavior", "") == "fail")
        return graphError(409, "nameAlreadyExists", "The specified item name already exists.");
      return LoopbackResponse::json(itemJson(child, items_[child]).dump());
    }
    items_[child] = Item{true, ""};
    return LoopbackResponse::json(itemJson(child, items_[child]).dump(), 201);
  }
  if (action == "/createUploadSession" && request.method == "POST") {
    if (isRoot || !parentExists()) return graphError(404, "itemNotFound", "The parent could not be found.");
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return graphError(400, "invalidRequest", "Invalid request body");
    const std::string id = "u" + std::to_string(++serial_);
    sessions_[id] = Session{key, 0, ""};
    return LoopbackResponse::json(
        Json{{"uploadUrl", storage_->url("/upload/" + id + "?tempauth=" + id)},
             {"expirationDateTime", "2030-01-01T00:00:00Z"},
             {"nextExpectedRanges", Json::array({"0-"})}}
            .dump());
  }
  if (action.empty() && request.method == "DELETE") {
    if (isRoot) return graphError(403, "accessDenied", "The root cannot be deleted.");
    if (!exists) return graphError(404, "itemNotFound", "The resource could not be found.");
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->first == key || it->first.starts_with(key + "/")) it = items_.erase(it);
      else ++it;
    }
    return LoopbackResponse::text("", 204);
  }
  if (action.empty() && request.method == "GET") {
    if (!exists) return graphError(404, "itemNotFound", "The resource could not be found.");
    return LoopbackResponse::json(itemJson(key, isRoot ? Item{true, ""} : item->second).dump());
  }
  return graphError(405, "invalidRequest", "Method not allowed");
}

LoopbackResponse FakeMicrosoftGraph::storage(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  storageRequests_.push_back(request.method + " " + request.target);
  // Pre-authenticated addresses: a bearer token here is refused.
  if (request.hasHeader("authorization"))
    return graphError(401, "unauthenticated", "An Authorization header is not allowed on this address.");
  const std::string path = request.path();
  std::map<std::string, std::string> query;
  for (const auto& [k, v] : rawQuery(request.query())) query[percentDecode(k)] = percentDecode(v);
  if (path.starts_with("/download/") && request.method == "GET") {
    auto it = items_.find(query["path"]);
    if (it == items_.end() || it->second.folder) return graphError(404, "itemNotFound", "Gone.");
    downloads_.push_back({it->first, request.header("range")});
    return LoopbackResponse::download(request, it->second.content);
  }
  if (path.starts_with("/upload/") && request.method == "PUT") {
    auto it = sessions_.find(path.substr(8));
    if (it == sessions_.end()) return graphError(404, "itemNotFound", "The upload session was not found.");
    Session& session = it->second;
    static const std::regex rangePattern("^bytes (\\d+)-(\\d+)/(\\d+)$");
    std::smatch m;
    const std::string range = request.header("content-range").value_or("");
    if (!std::regex_match(range, m, rangePattern)) return graphError(400, "invalidRange", "Content-Range");
    const std::uint64_t first = std::stoull(m[1]), last = std::stoull(m[2]), total = std::stoull(m[3]);
    if (session.total == 0) session.total = total;
    if (total != session.total || last >= total || last + 1 - first != request.body.size() ||
        request.header("content-length") != std::to_string(request.body.size()))
      return graphError(400, "invalidRange", "The Content-Range does not match the body.");
    if (first != session.received.size())
      return graphError(416, "invalidRange", "The fragment overlaps or skips what the session holds.");
    // Fragments but the last must be multiples of 320 KiB.
    if (last + 1 < total && request.body.size() % (320 * 1024) != 0)
      return graphError(400, "invalidRange", "Fragment size must be a multiple of 320 KiB.");
    const bool lost = loseFinal_ && session.received.size() + request.body.size() == session.total;
    if (lost) loseFinal_ = false;
    else session.received += request.body;
    if (session.received.size() < session.total) {
      return LoopbackResponse::json(
          Json{{"expirationDateTime", "2030-01-01T00:00:00Z"},
               {"nextExpectedRanges", Json::array({std::to_string(session.received.size()) + "-"})}}
              .dump(),
          202);
    }
    const std::string key = session.key;
    const std::string parent = parentOf(key);
    if (!parent.empty() && !(items_.count(parent) && items_.at(parent).folder)) {
      sessions_.erase(it);
      return graphError(404, "itemNotFound", "The parent could not be found.");
    }
    const bool created = !items_.count(key);
    items_[key] = Item{false, std::move(session.received)};
    sessions_.erase(it);
    return LoopbackResponse::json(Json{{"name", nameOf(key)}, {"size", items_[key].content.size()}}.dump(),
                                  created ? 201 : 200);
  }
  return graphError(404, "itemNotFound", "Not found");
}

}  // namespace vellari::test
