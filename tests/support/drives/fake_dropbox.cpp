/*
 * Answers upload, download, delete and create-folder calls from the shared in-memory tree, with
 * one handler for each of two hosts. Both handlers first put a request through the method and
 * token checks, then validate its JSON argument, and touch the tree only after that. An item is
 * stored under its lower-cased path, while its meta "path" keeps the spelling shown in replies, so
 * lookups use the first and metadata the second. Upload sessions gather bytes in the tree until a
 * finish call stores them through the same commit step as a plain upload. The handlers run with
 * the tree's lock held and must not call the accessors that take it.
 */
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

// The root's id has to equal what dbxParentId gives for a top-level path, or items directly under
// the root would name a parent that does not exist.
constexpr const char* kDropboxRoot = "";

// The lower-cased path of an item's parent folder ("" for the root).
std::string dbxParentId(const std::string& path) { return toLowerAscii(path.substr(0, path.rfind('/'))); }

// Needs meta "path", since at() throws without it. The name is cut from that path, not read from
// item.name, so both fields show the same spelling.
Json dbxMetadata(const FakeDriveTree::Item& item) {
  const std::string& path = item.meta.at("path");
  Json j = {{".tag", item.folder ? "folder" : "file"},
            {"name", path.substr(path.rfind('/') + 1)},
            {"path_lower", toLowerAscii(path)},
            {"path_display", path},
            {"id", "id:" + std::to_string(std::hash<std::string>{}(toLowerAscii(path)) % 1000000)}};
  if (!item.folder) j["size"] = item.content.size();
  return j;
}

// The folders above `path` that are missing, as this call writes them.
void dbxMakeParents(FakeDriveTree::Tree& tree, const std::string& path) {
  // The search starts at 1 to pass over the leading slash. For "/A/b/c.json" it gives "/A" and
  // then "/A/b", never the last name, so an outer folder exists before the one inside it.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    // A folder that is already there is left alone and keeps its first spelling: with "/Docs"
    // present, a write to "/docs/x" adds no second folder.
    if (!tree.find(toLowerAscii(parent)))
      tree.put({toLowerAscii(parent), dbxParentId(parent), parent.substr(parent.rfind('/') + 1), true, {}, {{"path", parent}}});
  }
}

}  // namespace

// The handlers capture this, so the object must stay where it was built. tokens_ is declared
// before drive_ and so destroyed after it, which means the hosts have stopped by the time the
// tokens go.
FakeDropbox::FakeDropbox() : tokens_("dbx-", kClientId), drive_(kDropboxRoot) {
  tokens_.setExpiresIn(14400);
  api_ = &drive_.serve("api", [this](const LoopbackRequest& r, Tree& t) { return api(r, t); });
  content_ = &drive_.serve("content", [this](const LoopbackRequest& r, Tree& t) { return content(r, t); });
}

std::string FakeDropbox::apiOrigin() const { return api_->origin(); }
std::string FakeDropbox::contentOrigin() const { return content_->origin(); }

// Gives a copy of the content made under the lock, so it stays valid whatever later requests do to
// the item.
std::optional<std::string> FakeDropbox::fileAt(const std::string& path) const {
  return drive_.locked([&](Tree& tree) -> std::optional<std::string> {
    const Item* item = tree.find(toLowerAscii(path));
    if (!item || item->folder || item->id == tree.rootId()) return std::nullopt;
    return item->content;
  });
}

bool FakeDropbox::folderAt(const std::string& path) const {
  return drive_.locked([&](Tree& tree) {
    const Item* item = tree.find(toLowerAscii(path));
    return item && item->folder && item->id != tree.rootId();
  });
}

std::vector<std::string> FakeDropbox::calls() const {
  std::vector<std::string> out;
  // The tree's log holds both hosts' requests in one sequence, which a single server's own list
  // could not give.
  for (const auto& [host, request] : drive_.requests()) {
    if (host == "api" && request.path() == "/oauth2/token") out.push_back("/oauth2/token");
    else if (host == "api") out.push_back(request.path() + " " + request.body);
    else out.push_back(request.path() + " " + request.header("dropbox-api-arg").value_or(""));
  }
  return out;
}

std::vector<LoopbackRequest> FakeDropbox::rawContentRequests() const { return content_->requests(); }

// An empty result means the call may go on. The method is checked before the token, so a GET
// without a token is told about the method.
std::optional<LoopbackResponse> FakeDropbox::refuse(const LoopbackRequest& request) {
  if (request.method != "POST") return badInput("the method must be POST");
  auto refusal = tokens_.check(request);
  if (!refusal) return std::nullopt;
  // A missing token is a plain-text 400, while an expired or unknown one is a JSON 401 whose tag
  // tells the two apart.
  if (*refusal == TokenRefusal::missing)
    return LoopbackResponse::text("Error in call: missing the \"Authorization\" header", 400);
  const std::string tag = *refusal == TokenRefusal::expired ? "expired_access_token" : "invalid_access_token";
  return dbxError(401, tag + "/", {{".tag", tag}});
}

LoopbackResponse FakeDropbox::api(const LoopbackRequest& request, Tree& tree) {
  // This route comes before refuse because a client asking for a token may not have a live one
  // yet.
  if (request.path() == "/oauth2/token") return tokens_.grant(request);
  if (auto refused = refuse(request)) return *refused;
  // rfind with position 0 tests only the start, so "application/json; charset=utf-8" passes as
  // well.
  if (request.header("content-type").value_or("").rfind("application/json", 0) != 0)
    return badInput("the Content-Type must be application/json");
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below instead of throwing.
  Json arg = Json::parse(request.body, nullptr, false);
  if (!arg.is_object() || !arg.contains("path") || !arg["path"].is_string()) return badInput("could not decode input as JSON");
  const std::string path = arg["path"].get<std::string>();
  if (!validPath(path, false)) return badInput("path: did not match pattern");
  const std::string key = toLowerAscii(path);
  if (request.path() == "/2/files/create_folder_v2") {
    if (tree.find(key))
      return dbxError(409, "path/conflict/folder/..",
                      {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "folder"}}}}}});
    dbxMakeParents(tree, path);
    const Item& folder = tree.put({key, dbxParentId(path), path.substr(path.rfind('/') + 1), true, {}, {{"path", path}}});
    return LoopbackResponse::json(Json{{"metadata", dbxMetadata(folder)}}.dump());
  }
  if (request.path() == "/2/files/delete_v2") {
    const Item* item = tree.find(key);
    if (!item) return notFound("path_lookup");
    // The metadata is built before the removal because item points into the tree and dangles once
    // removeTree has run.
    Json meta = dbxMetadata(*item);
    tree.removeTree(key);
    return LoopbackResponse::json(Json{{"metadata", meta}}.dump());
  }
  return LoopbackResponse::text("Unknown API function", 404);
}

LoopbackResponse FakeDropbox::content(const LoopbackRequest& request, Tree& tree) {
  const std::string argText = request.header("dropbox-api-arg").value_or("");
  if (auto refused = refuse(request)) return *refused;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
  // negative and never reach 0x80.
  for (unsigned char c : argText)
    if (c >= 0x80) return badInput("HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  // The whole value is compared, so a parameter added to application/octet-stream is refused; a
  // request without the header is accepted.
  const std::string type = request.header("content-type").value_or("");
  if (!type.empty() && type != "application/octet-stream" && type != "text/plain; charset=dropbox-cors-hack")
    return badInput("Bad HTTP \"Content-Type\" header: \"" + type + "\"");
  Json arg = Json::parse(argText, nullptr, false);
  if (!arg.is_object()) return badInput("HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  const std::string call = request.path();

  // Stores the bytes as a file for both the plain upload and the session's finish, which differ
  // only in where the path and mode come from.
  auto commit = [&](const Json& commitArg, std::string bytes) -> LoopbackResponse {
    if (!commitArg.is_object() || !commitArg.contains("path") || !commitArg["path"].is_string())
      return badInput("commit: missing path");
    const std::string path = commitArg["path"].get<std::string>();
    if (!validPath(path, false)) return badInput("path: did not match pattern");
    const std::string key = toLowerAscii(path);
    const Item* existing = tree.find(key);
    // A folder at the path is a conflict in any mode. A file is one unless the mode is
    // "overwrite", and a missing mode counts as "add".
    if (existing && (existing->folder || commitArg.value("mode", "add") != "overwrite"))
      return dbxError(409, "path/conflict/file/..",
                      {{".tag", "path"}, {"reason", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}}}});
    // An overwrite keeps the first spelling: if "/Docs/A.txt" exists, an upload to "/docs/a.TXT"
    // still reports "A.txt". The text is copied because existing points at the item that put is
    // about to replace.
    const std::string display = existing ? existing->meta.at("path") : path;
    dbxMakeParents(tree, path);
    const Item& file = tree.put({key, dbxParentId(path), display.substr(display.rfind('/') + 1), false,
                                 std::move(bytes), {{"path", display}}});
    return LoopbackResponse::json(dbxMetadata(file).dump());
  };
  // Sets session only on success; otherwise it returns the reply to send and leaves the pointer as
  // it was.
  auto cursorCheck = [&](const Json& cursor, FakeDriveTree::Session*& session) -> std::optional<LoopbackResponse> {
    if (!cursor.is_object() || !cursor.contains("session_id") || !cursor.contains("offset"))
      return badInput("cursor: missing fields");
    FakeDriveTree::Session* found = tree.session(cursor["session_id"].get<std::string>());
    if (!found)
      return dbxError(409, "lookup_failed/not_found/..", {{".tag", "lookup_failed"}, {"lookup_failed", {{".tag", "not_found"}}}});
    // The offset must equal the bytes held so far. With 10 received, offset 10 passes, while 8
    // gets a 409 whose correct_offset is 10, from which a client can resume.
    if (cursor["offset"].get<std::uint64_t>() != found->received.size())
      return dbxError(409, "lookup_failed/incorrect_offset/..",
                      {{".tag", "lookup_failed"},
                       {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", found->received.size()}}}});
    session = found;
    return std::nullopt;
  };

  if (call == "/2/files/download") {
    if (!request.body.empty()) return badInput("a download has no body");
    const std::string path = arg.value("path", "");
    if (!validPath(path, false)) return badInput("path: did not match pattern");
    const Item* item = tree.find(toLowerAscii(path));
    if (!item) return notFound("path");
    if (item->folder)
      return dbxError(409, "path/not_file/..", {{".tag", "path"}, {"path", {{".tag", "not_file"}}}});
    LoopbackResponse r = tree.download(request, *item, item->meta.at("path"));
    r.headers.emplace_back("Dropbox-API-Result", dbxMetadata(*item).dump(-1, ' ', true));
    return r;
  }
  if (call == "/2/files/upload") {
    // The limit is 157,286,400 bytes, and a body of exactly that size is still accepted.
    if (request.body.size() > 150u * 1024 * 1024) return badInput("the body is larger than 150 MiB");
    return commit(arg, request.body);
  }
  if (call == "/2/files/upload_session/start") {
    FakeDriveTree::Session session;
    // The start call's body already counts as data: after a start with 5 bytes the next cursor
    // must say offset 5.
    session.received = request.body;
    const std::string id = tree.startSession("sess", std::move(session));
    return LoopbackResponse::json(Json{{"session_id", id}}.dump());
  }
  if (call == "/2/files/upload_session/append_v2") {
    FakeDriveTree::Session* session = nullptr;
    if (auto bad = cursorCheck(arg.value("cursor", Json()), session)) return *bad;
    session->received += request.body;
    return LoopbackResponse::json("null");
  }
  if (call == "/2/files/upload_session/finish") {
    FakeDriveTree::Session* session = nullptr;
    const Json cursor = arg.value("cursor", Json());
    if (auto bad = cursorCheck(cursor, session)) return *bad;
    // The bytes are moved out first because endSession erases the session that the pointer refers
    // to.
    std::string bytes = std::move(session->received);
    bytes += request.body;
    // The session ends before the commit is tried, so it is gone even when the commit is refused,
    // and a client has to start a new one.
    tree.endSession(cursor["session_id"].get<std::string>());
    return commit(arg.value("commit", Json()), std::move(bytes));
  }
  return LoopbackResponse::text("Unknown API function", 404);
}

}  // namespace vellari::test
