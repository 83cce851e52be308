/*
 * Serves drive items by path on one host and their bytes on a second, both over one in-memory
 * tree, with a third host granting tokens. A request to the first host is checked for a bearer
 * token, split by a pattern into drive root, item path and action, and turned into a tree key such
 * as "approot/a/b.json". Downloads and upload sessions begin there, but the client is handed an
 * address on the storage host, where the content is read or gathered piece by piece. An uploaded
 * file enters the tree only once its session is complete.
 */
#include "support/drives/fake_microsoft_graph.h"

#include "plugins/common/request_helpers.h"
#include "utils/json_types.h"

#include <regex>

namespace vellari::test {

namespace {

LoopbackResponse graphError(int status, const std::string& code, const std::string& message) {
  return LoopbackResponse::json(Json{{"error", {{"code", code}, {"message", message}}}}.dump(), status);
}

// A key without a slash is its own name: rfind gives npos, and npos + 1 wraps to 0.
std::string nameOf(const std::string& key) { return key.substr(key.rfind('/') + 1); }

constexpr const char* kGraphTreeRoot = "graph";

// The key of the item's parent: "" when the parent is a drive root.
std::string graphParentKey(const std::string& key) {
  // "approot/a/b.json" gives "approot/a", while "approot/b.json" leaves "approot", which has no
  // slash and so becomes "".
  auto slash = key.rfind('/');
  std::string parent = key.substr(0, slash);
  return parent.find('/') == std::string::npos ? "" : parent;
}

// The item at a key ("<root>/<path>", or a root), if any.
const FakeDriveTree::Item* graphItemAt(const FakeDriveTree::Tree& tree, const std::string& key) {
  return tree.find(tree.idOfPath(key).value_or(""));
}

// The folder an item of this key goes into, if it is there.
const FakeDriveTree::Item* graphParentFolder(const FakeDriveTree::Tree& tree, const std::string& key) {
  const std::string parent = graphParentKey(key);
  // An empty parent key means the item sits directly in a drive root, so the root's own name, the
  // part before the first slash, is looked up instead.
  const FakeDriveTree::Item* folder = graphItemAt(tree, parent.empty() ? key.substr(0, key.find('/')) : parent);
  return folder && folder->folder ? folder : nullptr;
}

// The drive roots are folders below the tree's root, made when first named;
// items take their key as their id.
void ensureGraphRoot(FakeDriveTree::Tree& tree, const std::string& root) {
  // The check keeps a root that is already there, with its items, from being put again on each
  // request.
  if (!tree.childNamed(tree.rootId(), root)) tree.put({root, tree.rootId(), root, true, {}});
}

}  // namespace

// Both drive hosts share drive_, so what one handler stores the other sees at once. The handlers
// capture this, which is one reason the object must not be copied.
FakeMicrosoftGraph::FakeMicrosoftGraph() : tokens_("ms-", kClientId), drive_(kGraphTreeRoot) {
  tokens_.requireScope(kScope);
  graph_ = &drive_.serve("graph", [this](const LoopbackRequest& r, Tree& t) { return handle(r, t); });
  storage_ = &drive_.serve("storage", [this](const LoopbackRequest& r, Tree& t) { return storage(r, t); });
  identity_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) {
    if (r.path() != "/common/oauth2/v2.0/token") return LoopbackResponse::json("{\"error\":\"not_found\"}", 404);
    return tokens_.grant(r);
  });
}

std::string FakeMicrosoftGraph::graphBase() const { return graph_->url("/v1.0"); }
std::string FakeMicrosoftGraph::identityOrigin() const { return identity_->origin(); }

std::optional<std::string> FakeMicrosoftGraph::fileAt(const std::string& root, const std::string& path) const {
  return drive_.locked([&](Tree& tree) -> std::optional<std::string> {
    // An empty path would give a key ending in a slash, so it counts as no item.
    const Item* item = path.empty() ? nullptr : graphItemAt(tree, root + "/" + path);
    if (!item || item->folder) return std::nullopt;
    return item->content;
  });
}

bool FakeMicrosoftGraph::folderAt(const std::string& root, const std::string& path) const {
  return drive_.locked([&](Tree& tree) {
    const Item* item = path.empty() ? nullptr : graphItemAt(tree, root + "/" + path);
    return item && item->folder;
  });
}

void FakeMicrosoftGraph::loseFinalFragment() {
  drive_.locked([&](Tree&) { loseFinal_ = true; });
}

std::vector<std::string> FakeMicrosoftGraph::linesOf(const std::string& host) const {
  std::vector<std::string> out;
  // The drive keeps one log for both hosts; filtering by host name keeps the order of arrival
  // within each.
  for (const auto& seen : drive_.requests())
    if (seen.host == host) out.push_back(seen.request.method + " " + seen.request.target);
  return out;
}

std::vector<LoopbackRequest> FakeMicrosoftGraph::rawStorageRequests() const { return storage_->requests(); }

LoopbackResponse FakeMicrosoftGraph::handle(const LoopbackRequest& request, Tree& tree) {
  // The token is checked before the path is looked at, so a bad token gives 401 even for an
  // address that does not exist.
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
  // "/v1.0/drives/d1/root:/a/b.json:/content" gives m[2] "d1", m[3] "a/b.json" and m[4]
  // "/content". A root without a path leaves m[3] unmatched.
  if (!std::regex_match(path, m, pattern)) return graphError(400, "invalidRequest", "Invalid request");
  // Each kind of root gets its own prefix in the tree, here "approot", "me" or, for the example
  // above, "drive:d1". The same path under two roots therefore names two items.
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
    // The pattern already keeps literal colons out of the path, so only an encoded one gets this
    // far: "a%3Ab" decodes to "a:b" and is refused.
    if (itemPath.find(':') != std::string::npos) return graphError(400, "invalidRequest", "Invalid path");
  }
  // This has to come before the lookups below, since an item directly in a root finds its parent
  // only if the root's folder is there.
  ensureGraphRoot(tree, root);
  const std::string key = itemPath.empty() ? root : root + "/" + itemPath;
  const std::string action = m[4].str();
  const bool isRoot = itemPath.empty();
  // item stays null for a root although exists is true, so the branches below must test isRoot
  // before they use item.
  const Item* item = isRoot ? nullptr : graphItemAt(tree, key);
  const bool exists = isRoot || item;
  auto parentExists = [&]() { return graphParentFolder(tree, key) != nullptr; };
  auto itemJson = [&](const std::string& k, const Item& it) {
    // The id is derived from the key, so an item reports the same id on each request of a run. The
    // tree itself files items under the key, not under this number.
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
    if (!exists || isRoot || item->folder) return graphError(404, "itemNotFound", "The resource could not be found.");
    // The content is not sent here. The redirect carries the key, encoded, in the path parameter,
    // and storage() finds the file by it when the client follows.
    const std::string ticket = tree.newId("t");
    return LoopbackResponse::redirect(302, storage_->url("/download/" + ticket + "?path=" +
                                                        strictUrlEncode(key) + "&tempauth=" + ticket));
  }
  if (action == "/content" && request.method == "PUT") {
    if (isRoot || !parentExists()) return graphError(404, "itemNotFound", "The parent could not be found.");
    if (exists && item->folder) return graphError(409, "nameAlreadyExists", "A folder has this name.");
    // Taken before the put, after which the item exists either way; it decides between 201 and
    // 200.
    const bool created = !exists;
    const Item& file = tree.put({key, graphParentFolder(tree, key)->id, nameOf(key), false, request.body});
    return LoopbackResponse::json(itemJson(key, file).dump(), created ? 201 : 200);
  }
  if (action == "/children" && request.method == "POST") {
    if (!exists || (!isRoot && !item->folder)) return graphError(404, "itemNotFound", "Parent not found.");
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so gets the 400 below.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body.contains("folder") ||
        request.header("content-type").value_or("").rfind("application/json", 0) != 0)
      return graphError(400, "invalidRequest", "Invalid request body");
    const std::string child = key + "/" + body["name"].get<std::string>();
    // A name already taken is a 409 only when the body asks for "fail". Otherwise the existing
    // item is returned and the tree stays unchanged.
    if (const Item* existing = graphItemAt(tree, child)) {
      if (body.value("@microsoft.graph.conflictBehavior", "") == "fail")
        return graphError(409, "nameAlreadyExists", "The specified item name already exists.");
      return LoopbackResponse::json(itemJson(child, *existing).dump());
    }
    // A root has a null item here, so its id comes from a lookup by path.
    const std::string parentId = isRoot ? tree.idOfPath(root).value_or("") : item->id;
    const Item& folder = tree.put({child, parentId, body["name"].get<std::string>(), true, ""});
    return LoopbackResponse::json(itemJson(child, folder).dump(), 201);
  }
  if (action == "/createUploadSession" && request.method == "POST") {
    if (isRoot || !parentExists()) return graphError(404, "itemNotFound", "The parent could not be found.");
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return graphError(400, "invalidRequest", "Invalid request body");
    // The session records only where the file will go. Nothing is put into the tree yet, and the
    // total size is taken from the first fragment.
    FakeDriveTree::Session session;
    session.path = key;
    const std::string id = tree.startSession("u", std::move(session));
    return LoopbackResponse::json(
        Json{{"uploadUrl", storage_->url("/upload/" + id + "?tempauth=" + id)},
             {"expirationDateTime", "2030-01-01T00:00:00Z"},
             {"nextExpectedRanges", Json::array({"0-"})}}
            .dump());
  }
  if (action.empty() && request.method == "DELETE") {
    if (isRoot) return graphError(403, "accessDenied", "The root cannot be deleted.");
    if (!exists) return graphError(404, "itemNotFound", "The resource could not be found.");
    tree.removeTree(item->id);
    return LoopbackResponse::text("", 204);
  }
  if (action.empty() && request.method == "GET") {
    if (!exists) return graphError(404, "itemNotFound", "The resource could not be found.");
    // A root has no item at hand, so a temporary folder item stands in for it in the reply.
    return LoopbackResponse::json(itemJson(key, isRoot ? Item{key, "", root, true, ""} : *item).dump());
  }
  // Reached when the address is well formed but the action does not go with the method, such as
  // GET on "/children".
  return graphError(405, "invalidRequest", "Method not allowed");
}

LoopbackResponse FakeMicrosoftGraph::storage(const LoopbackRequest& request, Tree& tree) {
  // Pre-authenticated addresses: a bearer token here is refused.
  if (request.hasHeader("authorization"))
    return graphError(401, "unauthenticated", "An Authorization header is not allowed on this address.");
  const std::string path = request.path();
  std::map<std::string, std::string> query;
  // Names and values are decoded after the query is split, so a file name holding an encoded "&"
  // or "=" stays in one piece.
  for (const auto& [k, v] : rawQuery(request.query())) query[percentDecode(k)] = percentDecode(v);
  if (path.starts_with("/download/") && request.method == "GET") {
    // A key without a slash is a bare root or a missing parameter, neither of which is a file.
    const Item* item = query["path"].find('/') == std::string::npos ? nullptr : graphItemAt(tree, query["path"]);
    if (!item || item->folder) return graphError(404, "itemNotFound", "Gone.");
    return tree.download(request, *item, query["path"]);
  }
  if (path.starts_with("/upload/") && request.method == "PUT") {
    // 8 is the length of "/upload/"; the rest of the path is the session id.
    const std::string id = path.substr(8);
    FakeDriveTree::Session* found = tree.session(id);
    if (!found) return graphError(404, "itemNotFound", "The upload session was not found.");
    FakeDriveTree::Session& session = *found;
    const std::optional<FakeDriveTree::PieceRange> range = FakeDriveTree::pieceRange(request);
    if (!range) return graphError(400, "invalidRange", "Content-Range");
    // The first fragment fixes the total, and later ones must state the same. The body length must
    // also agree with both the range and the Content-Length header; a missing header is refused
    // too.
    if (session.total == 0) session.total = range->total;
    if (range->total != session.total || !range->fits(request.body.size()) ||
        request.header("content-length") != std::to_string(request.body.size()))
      return graphError(400, "invalidRange", "The Content-Range does not match the body.");
    // Fragments must arrive in order without gaps. With 327680 bytes held, the next must start at
    // byte 327680. The session stays open after a refusal, so the client can go on from there.
    if (range->first != session.received.size())
      return graphError(416, "invalidRange", "The fragment overlaps or skips what the session holds.");
    // Fragments but the last must be multiples of 320 KiB.
    if (range->last + 1 < range->total && request.body.size() % (320 * 1024) != 0)
      return graphError(400, "invalidRange", "Fragment size must be a multiple of 320 KiB.");
    // Only a fragment that would complete the session can be lost, and only once. With 327680 of
    // 500000 bytes held, losing the last 172320 leaves the session as it was, so the reply below
    // is 202 expecting "327680-".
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
    // A copy, so the key can still be used after endSession().
    const std::string key = session.path;
    // The parent was there when the session began but may have been deleted since, so it is looked
    // up again. If it is gone, the session ends and its bytes are dropped.
    const Item* parent = graphParentFolder(tree, key);
    if (!parent) {
      tree.endSession(id);
      return graphError(404, "itemNotFound", "The parent could not be found.");
    }
    const bool created = !graphItemAt(tree, key);
    // The content is moved out of the session, so this must come before endSession() and nothing
    // may read session.received afterwards.
    const Item& file = tree.put({key, parent->id, nameOf(key), false, std::move(session.received)});
    tree.endSession(id);
    return LoopbackResponse::json(Json{{"name", nameOf(key)}, {"size", file.content.size()}}.dump(),
                                  created ? 201 : 200);
  }
  return graphError(404, "itemNotFound", "Not found");
}

}  // namespace vellari::test
