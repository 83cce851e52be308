#include "support/drives/fake_dropbox.h"

#include "utils/json_types.h"
#include "utils/text.h"

namespace vellari::test {

namespace {

LoopbackResponse dbxError(int status, const std::string& summary, Json error = Json::object()) {
  return LoopbackResponse::json(Json{{"error_summary", summary}, {"error", std::move(error)}}.dump(), status);
}

LoopbackResponse notFound(const std::string& tag) {
  return dbxError(409, tag + "/not_found/..", {{".tag", tag}, {tag, {{".tag", "not_found"}}}});
}

LoopbackResponse badInput(const std::string& text) {
  return LoopbackResponse::text("Error in call: " + text, 400, "text/plain; charset=utf-8");
}

// A path the API accepts: "" (the root, only where a call allows it) or "/"
// and names without empty segments or a trailing "/".
bool validPath(const std::string& path, bool rootAllowed) {
  if (path.empty()) return rootAllowed;
  return path.front() == '/' && path.back() != '/' && path.find("//") == std::string::npos;
}

}  // namespace

FakeDropbox::FakeDropbox() : tokens_("dbx-", kClientId) {
  tokens_.setExpiresIn(14400);
  api_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return api(r); });
  content_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return content(r); });
}

FakeDropbox::~FakeDropbox() {
  api_.reset();
  content_.reset();
}

std::string FakeDropbox::apiOrigin() const { return api_->origin(); }
std::string FakeDropbox::contentOrigin() const { return content_->origin(); }

std::optional<std::string> FakeDropbox::fileAt(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(toLowerAscii(path));
  if (it == items_.end() || it->second.folder) return std::nullopt;
  return it->second.content;
}

bool FakeDropbox::folderAt(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(toLowerAscii(path));
  return it != items_.end() && it->second.folder;
}

std::size_t FakeDropbox::openSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<std::string> FakeDropbox::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<LoopbackRequest> FakeDropbox::rawContentRequests() const { return content_->requests(); }

std::vector<LoopbackDownload> FakeDropbox::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

Json FakeDropbox::metadata(const Item& item) const {
  Json j = {{".tag", item.folder ? "folder" : "file"},
            {"name", item.path.substr(item.path.rfind('/') + 1)},
            {"path_lower", toLowerAscii(item.path)},
            {"path_display", item.path},
            {"id", "id:" + std::to_string(std::hash<std::string>{}(toLowerAscii(item.path)) % 1000000)}};
  if (!item.folder) j["size"] = item.content.size();
  return j;
}

void FakeDropbox::makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    auto& item = items_[toLowerAscii(parent)];
    if (item.path.empty()) item = Item{parent, true, ""};
  }
}

std::optional<LoopbackResponse> FakeDropbox::refuse(const LoopbackRequest& request) {
  if (request.method != "POST") return badInput("the method must be POST");
  auto refusal = tokens_.check(request);
  if (!refusal) return std::nullopt;
  if (*refusal == TokenRefusal::missing)
    return LoopbackResponse::text("Error in call: missing the \"Authorization\" header", 400);
  const std::string tag = *refusal == TokenRefusal::expired ? "expired_access_token" : "invalid_access_token";
  return dbxError(401, tag + "/", {{".tag", tag}});
}

LoopbackResponse FakeDropbox::api(const LoopbackRequest& request) {
  if (request.path() == "/oauth2/token") {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("/oauth2/token");
    }
    return tokens_.grant(request);
  }
  std::lock_guard lock(mu_);
  calls_.push_back(request.path() + " " + request.body);
  if (auto refused = refuse(request)) return *refused;
  if (request.header("content-type").value_or("").rfind("application/json", 0) != 0)
    return badInput("the Content-Type must be application/json");
  Json arg = Json::parse(request.body, nullptr, false);
  if (!arg.is_object() || !arg.contains("path") || !arg["path"].is_string()) return badInput("could not decode input as JSON");
  const std::string path = arg["path"].get<std::string>();
  if (!validPath(path, false)) return badInput("path: did not match pattern");
  const std::string key = toLowerAscii(path);
  if (request.path() == "/2/files/create_folder_v2") {
    if (items_.count(key))
      return dbxError(409, "path/conflict/folder/..",
                      {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "folder"}}}}}});
    makeParents(path);
    items_[key] = Item{path, true, ""};
    return LoopbackResponse::json(Json{{"metadata", metadata(items_[key])}}.dump());
  }
  if (request.path() == "/2/files/delete_v2") {
    auto it = items_.find(key);
    if (it == items_.end()) return notFound("path_lookup");
    Json meta = metadata(it->second);
    for (auto i = items_.begin(); i != items_.end();) {
      if (i->first == key || i->first.starts_with(key + "/")) i = items_.erase(i);
      else ++i;
    }
    return LoopbackResponse::json(Json{{"metadata", meta}}.dump());
  }
  return LoopbackResponse::text("Unknown API function", 404);
}

LoopbackResponse FakeDropbox::content(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  const std::string argText = request.header("dropbox-api-arg").value_or("");
  calls_.push_back(request.path() + " " + argText);
  if (auto refused = refuse(request)) return *refused;
  for (unsigned char c : argText)
    if (c >= 0x80) return badInput("HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  const std::string type = request.header("content-type").value_or("");
  if (!type.empty() && type != "application/octet-stream" && type != "text/plain; charset=dropbox-cors-hack")
    return badInput("Bad HTTP \"Content-Type\" header: \"" + type + "\"");
  Json arg = Json::parse(argText, nullptr, false);
  if (!arg.is_object()) return badInput("HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  const std::string call = request.path();

  auto commit = [&](const Json& commitArg, std::string bytes) -> LoopbackResponse {
    if (!commitArg.is_object() || !commitArg.contains("path") || !commitArg["path"].is_string())
      return badInput("commit: missing path");
    const std::string path = commitArg["path"].get<std::string>();
    if (!validPath(path, false)) return badInput("path: did not match pattern");
    const std::string key = toLowerAscii(path);
    auto existing = items_.find(key);
    if (existing != items_.end() && (existing->second.folder || commitArg.value("mode", "add") != "overwrite"))
      return dbxError(409, "path/conflict/file/..",
                      {{".tag", "path"}, {"reason", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}}}});
    makeParents(path);
    items_[key] = Item{existing != items_.end() ? existing->second.path : path, false, std::move(bytes)};
    return LoopbackResponse::json(metadata(items_[key]).dump());
  };
  auto cursorCheck = [&](const Json& cursor, Session*& session) -> std::optional<LoopbackResponse> {
    if (!cursor.is_object() || !cursor.contains("session_id") || !cursor.contains("offset"))
      return badInput("cursor: missing fields");
    auto it = sessions_.find(cursor["session_id"].get<std::string>());
    if (it == sessions_.end())
      return dbxError(409, "lookup_failed/not_found/..", {{".tag", "lookup_failed"}, {"lookup_failed", {{".tag", "not_found"}}}});
    if (cursor["offset"].get<std::uint64_t>() != it->second.received.size())
      return dbxError(409, "lookup_failed/incorrect_offset/..",
                      {{".tag", "lookup_failed"},
                       {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", it->second.received.size()}}}});
    session = &it->second;
    return std::nullopt;
  };

  if (call == "/2/files/download") {
    if (!request.body.empty()) return badInput("a download has no body");
    const std::string path = arg.value("path", "");
    if (!validPath(path, false)) return badInput("path: did not match pattern");
    auto it = items_.find(toLowerAscii(path));
    if (it == items_.end()) return notFound("path");
    if (it->second.folder)
      return dbxError(409, "path/not_file/..", {{".tag", "path"}, {"path", {{".tag", "not_file"}}}});
    downloads_.push_back({it->second.path, request.header("range")});
    LoopbackResponse r = LoopbackResponse::download(request, it->second.content);
    r.headers.emplace_back("Dropbox-API-Result", metadata(it->second).dump(-1, ' ', true));
    return r;
  }
  if (call == "/2/files/upload") {
    if (request.body.size() > 150u * 1024 * 1024) return badInput("the body is larger than 150 MiB");
    return commit(arg, request.body);
  }
  if (call == "/2/files/upload_session/start") {
    const std::string id = "sess" + std::to_string(++serial_);
    sessions_[id] = Session{request.body};
    return LoopbackResponse::json(Json{{"session_id", id}}.dump());
  }
  if (call == "/2/files/upload_session/append_v2") {
    Session* session = nullptr;
    if (auto bad = cursorCheck(arg.value("cursor", Json()), session)) return *bad;
    session->received += request.body;
    return LoopbackResponse::json("null");
  }
  if (call == "/2/files/upload_session/finish") {
    Session* session = nullptr;
    const Json cursor = arg.value("cursor", Json());
    if (auto bad = cursorCheck(cursor, session)) return *bad;
    std::string bytes = std::move(session->received);
    bytes += request.body;
    sessions_.erase(cursor["session_id"].get<std::string>());
    return commit(arg.value("commit", Json()), std::move(bytes));
  }
  return LoopbackResponse::text("Unknown API function", 404);
}

}  // namespace vellari::test
