/*
 * Answers Drive-style file calls from the shared in-memory tree: listing by query, metadata,
 * download, creation, deletion and three kinds of upload. The API handler runs under the tree's
 * lock; it sends session chunks straight to the session code and puts every other request through
 * the token check before routing it. Items carry their MIME type and modification time in meta,
 * and a counter makes each generated time later than the one before. A resumable upload only opens
 * a session at first, and the tree changes when its last chunk arrives. Token requests go to a
 * separate server outside the tree and its log.
 */
#include "support/drives/fake_google_drive.h"

#include "utils/json_types.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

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

// Keys and values are decoded after the split, so an encoded "&" or "=" stays inside its value. If
// two keys decode to the same text, the later one wins.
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
  // For 'it\'s' the result is it's, with at just past the closing quote. A literal that is never
  // closed, or that ends in a lone backslash, gives nullopt; at may have moved by then, so the
  // caller must give up.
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

// On a mismatch at stays put, which lets the parser try one alternative after another from the
// same place. At the end of the text the comparison simply fails.
bool skip(const std::string& q, std::size_t& at, const std::string& word) {
  if (q.compare(at, word.size(), word) != 0) return false;
  at += word.size();
  return true;
}

// The grammar a sync target's lookups use; anything else is refused, as
// Drive refuses a query it cannot parse.
std::optional<std::vector<Condition>> parseFilesQuery(const std::string& q) {
  // Conditions are joined by " and " alone. "'f1x' in parents and trashed = false" gives two:
  // parents in f1x, and trashed = false.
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
    // The end is accepted only after a whole condition, so an empty query and one with a trailing
    // " and " are both refused.
    if (at == q.size()) return out;
    if (!skip(q, at, " and ")) return std::nullopt;
  }
}

// The parts of a multipart/related body: each part's headers and content.
struct Part {
  std::string headers, content;
};

// Strict on purpose of framing: each part needs a blank line between headers and content, and the
// body must end right after the closing delimiter, or the whole body is refused.
std::optional<std::vector<Part>> multipartRelated(const std::string& contentType, const std::string& body) {
  static const std::regex pattern("^multipart/related; boundary=(.+)$");
  std::smatch m;
  if (!std::regex_match(contentType, m, pattern)) return std::nullopt;
  const std::string delimiter = "--" + m[1].str();
  // For boundary "b" the delimiter is "--b", so the body must open with "--b" and a line break,
  // and the first part begins at offset 5.
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return std::nullopt;
  std::vector<Part> parts;
  std::size_t at = delimiter.size() + 2;
  while (true) {
    // The line break before a delimiter belongs to the delimiter, not to the part, so content
    // keeps exactly the bytes that were sent.
    std::size_t end = body.find("\r\n" + delimiter, at);
    if (end == std::string::npos) return std::nullopt;
    std::string whole = body.substr(at, end - at);
    std::size_t split = whole.find("\r\n\r\n");
    if (split == std::string::npos) return std::nullopt;
    parts.push_back({whole.substr(0, split), whole.substr(split + 4)});
    at = end + 2 + delimiter.size();
    // Two dashes after a delimiter close the body; a bare line break opens the next part. Anything
    // else there makes the body malformed.
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

// Throws when the item has no "mimeType" in meta. Items made by newItem have one, and the request
// handlers keep the root from reaching this call.
const std::string& mimeOf(const FakeDriveTree::Item& item) { return item.meta.at("mimeType"); }

Json gdMetadata(const FakeDriveTree::Item& item) {
  return {{"kind", "drive#file"}, {"id", item.id}, {"name", item.name}, {"mimeType", mimeOf(item)}};
}

}  // namespace

FakeGoogleDrive::FakeGoogleDrive() : tokens_("gd-", kClientId), drive_(kAppDataFolder) {
  api_ = &drive_.serve("api", [this](const LoopbackRequest& r, Tree& t) { return handle(r, t); });
  // This server is not one of the tree's hosts: its requests do not show up in requests(), and its
  // handler runs without the tree's lock.
  oauth_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) {
    if (r.path() != "/token") return LoopbackResponse::json("{\"error\":\"not_found\"}", 404);
    return tokens_.grant(r);
  });
}

std::string FakeGoogleDrive::apiOrigin() const { return api_->origin(); }
std::string FakeGoogleDrive::tokenUrl() const { return oauth_->url("/token"); }

// The counter is a count of milliseconds: 61001 gives the time 00:01:01.001. Fixed-width fields
// make text order equal time order, which the sort in list relies on; the hours wrap after 24.
// Call it with the tree's lock held, as it changes modifications_.
std::string FakeGoogleDrive::nextModifiedTime() {
  // Later by one millisecond with every change, from a fixed day on.
  const int n = ++modifications_;
  char text[40];
  std::snprintf(text, sizeof text, "2026-06-01T%02d:%02d:%02d.%03dZ", n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60,
                n % 1000);
  return text;
}

// Builds an item without storing it; the caller passes it to put. It draws on the id sequence and
// perhaps the time counter, so it has to run under the lock.
FakeGoogleDrive::Item FakeGoogleDrive::newItem(Tree& tree, std::string name, std::string mimeType, std::string parent,
                                               std::string content, std::optional<std::string> modifiedTime) {
  // The folder flag is worked out here because mimeType is moved from further down.
  const bool folder = mimeType == kFolderMime;
  Item item{tree.newId("f") + "x", std::move(parent), std::move(name), folder, std::move(content), {}};
  item.meta["mimeType"] = std::move(mimeType);
  // A time given by the caller is used as it stands and does not advance the counter.
  item.meta["modifiedTime"] = modifiedTime ? *modifiedTime : nextModifiedTime();
  return item;
}

// Gives "" when a name on the way is missing. Where siblings share a name, the one created first
// is followed.
std::string FakeGoogleDrive::idAt(const std::string& path) const {
  return drive_.locked([&](Tree& tree) -> std::string {
    std::string at = tree.rootId();
    std::size_t start = 0;
    // For "a/b" the passes look up "a" and then "b", and start = 4 ends the loop. Empty segments
    // are not skipped: "a/" looks for a child with an empty name.
    while (start <= path.size()) {
      std::size_t end = std::min(path.find('/', start), path.size());
      const Item* child = tree.childNamed(at, path.substr(start, end - start));
      if (!child) return "";
      at = child->id;
      start = end + 1;
    }
    return at;
  });
}

std::optional<std::string> FakeGoogleDrive::fileAt(const std::string& path) const {
  const std::string id = idAt(path);
  // The lock was released after idAt, so the item is looked up again; if it was deleted in
  // between, the answer is nullopt.
  return drive_.locked([&](Tree& tree) -> std::optional<std::string> {
    const Item* item = tree.find(id);
    if (!item || item->id == tree.rootId() || item->folder) return std::nullopt;
    return item->content;
  });
}

// Changes only the bytes and leaves modifiedTime as it was, unlike an upload through the API. An
// unknown id throws.
void FakeGoogleDrive::replaceContent(const std::string& id, std::string content) {
  drive_.locked([&](Tree& tree) {
    Item* item = tree.find(id);
    if (!item) throw std::out_of_range("no item " + id);
    item->content = std::move(content);
  });
}

// Names need not be unique within a folder here, so this can tell a duplicate from a replacement.
// Only direct children count, folders included.
std::size_t FakeGoogleDrive::countNamed(const std::string& parentId, const std::string& name) const {
  return drive_.locked([&](Tree& tree) {
    std::size_t n = 0;
    for (const Item* item : tree.inOrder()) n += item->parent == parentId && item->name == name;
    return n;
  });
}

std::size_t FakeGoogleDrive::fileCount() const {
  return drive_.locked([&](Tree& tree) {
    std::size_t n = 0;
    for (const Item* item : tree.inOrder()) n += !item->folder;
    return n;
  });
}

void FakeGoogleDrive::loseFinalChunk() {
  // chunk reads and clears this flag under the tree's lock, so it is set under the same lock.
  drive_.locked([&](Tree&) { loseNext_ = true; });
}

// No content at all makes a folder, while an empty string makes an empty file. The parent id is
// not checked.
std::string FakeGoogleDrive::addItem(const std::string& parentId, const std::string& name,
                                     std::optional<std::string> content, std::optional<std::string> modifiedTime) {
  return drive_.locked([&](Tree& tree) {
    const std::string mime = content ? "application/octet-stream" : kFolderMime;
    return tree.put(newItem(tree, name, mime, parentId, content.value_or(""), modifiedTime)).id;
  });
}

std::vector<std::string> FakeGoogleDrive::requests() const {
  std::vector<std::string> out;
  // The target includes the query string, so the parameters of a call can be checked from these
  // lines.
  for (const auto& seen : drive_.requests()) out.push_back(seen.request.method + " " + seen.request.target);
  return out;
}

std::vector<LoopbackRequest> FakeGoogleDrive::rawRequests() const { return api_->requests(); }

LoopbackResponse FakeGoogleDrive::list(const std::map<std::string, std::string>& query, Tree& tree) {
  auto q = query.find("q");
  // A request without "q" is parsed as an empty query and so gets the 400.
  auto conditions = parseFilesQuery(q == query.end() ? std::string() : q->second);
  if (!conditions) return driveError(400, "invalid", "Invalid Value");
  // Items of the application-data space are listed only when the request
  // names that space.
  auto spaces = query.find("spaces");
  const bool appData = spaces != query.end() && spaces->second == kAppDataFolder;
  std::size_t pageSize = 100;
  if (auto p = query.find("pageSize"); p != query.end()) pageSize = std::stoul(p->second);
  Json files = Json::array();
  for (const Item* found : tree.inOrder()) {
    // Without the right "spaces" value the loop ends at once, and the reply is a normal 200 with
    // an empty list, not an error.
    if (!appData || files.size() >= pageSize) break;
    const Item& item = *found;
    bool match = true;
    // An item must meet every condition; the first one that fails leaves match false for good.
    for (const auto& c : *conditions) {
      if (c.field == "parents") match = match && item.parent == c.value;
      if (c.field == "name") match = match && item.name == c.value;
      // The tree has no trash, so "trashed = false" fits every item and "trashed = true" fits
      // none.
      if (c.field == "trashed") match = match && c.value == "false";
      // Compares equality with the wanted outcome: for a folder and "!= folder type" it is true ==
      // false, so the folder is left out.
      if (c.field == "mimeType") match = match && ((mimeOf(item) == c.value) == (c.op == "="));
    }
    if (match) {
      files.push_back({{"id", item.id},
                       {"name", item.name},
                       {"mimeType", mimeOf(item)},
                       {"modifiedTime", item.meta.at("modifiedTime")}});
    }
  }
  // The one order the client may ask for; otherwise creation order.
  if (auto order = query.find("orderBy"); order != query.end() && order->second == "modifiedTime desc") {
    // Times in one fixed format sort correctly as text. The sort is stable, so items with equal
    // times stay in creation order.
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
      return a["modifiedTime"].get<std::string>() > b["modifiedTime"].get<std::string>();
    });
  }
  return LoopbackResponse::json(Json{{"files", files}}.dump());
}

LoopbackResponse FakeGoogleDrive::handle(const LoopbackRequest& request, Tree& tree) {
  const std::string path = request.path();
  const auto query = decodedForm(request.query());

  // A session's chunks carry no token: the session address is the grant.
  if (request.method == "PUT" && path == "/upload/drive/v3/files" && query.count("upload_id"))
    return chunk(request, query.at("upload_id"), tree);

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
  if (path == files && request.method == "GET") return list(query, tree);
  if (path == files && request.method == "POST") {
    Json meta = Json::parse(request.body, nullptr, false);
    if (!meta.is_object() || !meta.contains("name")) return driveError(400, "required", "Required parameter: name");
    // A file created without "parents" lands in the root folder.
    std::string parent = kAppDataFolder;
    if (meta.contains("parents")) parent = meta["parents"].at(0).get<std::string>();
    if (!tree.find(parent)) return driveError(404, "notFound", "File not found: " + parent);
    // The item starts with no content; a folder MIME type in the metadata makes it a folder.
    const Item& item = tree.put(newItem(tree, meta["name"].get<std::string>(),
                                        meta.value("mimeType", "application/octet-stream"), parent, ""));
    return LoopbackResponse::json(Json{{"id", item.id}}.dump());
  }
  if (path.starts_with(files + "/")) {
    const std::string id = path.substr(files.size() + 1);
    // The root is reported as not found, so it can be neither read nor deleted through this route.
    const Item* item = id == tree.rootId() ? nullptr : tree.find(id);
    if (!item) return driveError(404, "notFound", "File not found: " + id);
    if (request.method == "GET") {
      // Metadata is the default reply; the content is sent only for alt=media.
      if (query.count("alt") == 0 || query.at("alt") != "media") return LoopbackResponse::json(gdMetadata(*item).dump());
      if (item->folder)
        return driveError(403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
      // The content is sent whole and directly, not through tree.download, so a Range header has
      // no effect and the tree records no download.
      return LoopbackResponse::text(item->content, 200, "application/octet-stream");
    }
    if (request.method == "DELETE") {
      // Deleting a folder takes everything below it too. item dangles from here on.
      tree.removeTree(id);
      return LoopbackResponse::text("", 204);
    }
    return driveError(405, "methodNotAllowed", "Method not allowed");
  }
  if (path == uploads && request.method == "POST") return upload(request, query, "", tree);
  if (path.starts_with(uploads + "/") && request.method == "PATCH")
    return upload(request, query, path.substr(uploads.size() + 1), tree);
  return driveError(404, "notFound", "Not Found");
}

// An empty fileId means a new file, any other id the file to replace. The target is checked before
// the upload type, so an unknown id is a 404 whatever the type.
LoopbackResponse FakeGoogleDrive::upload(const LoopbackRequest& request, const std::map<std::string, std::string>& query,
                                         const std::string& fileId, Tree& tree) {
  const std::string type = query.count("uploadType") ? query.at("uploadType") : "";
  Item* target = nullptr;
  if (!fileId.empty()) {
    target = fileId == tree.rootId() ? nullptr : tree.find(fileId);
    if (!target) return driveError(404, "notFound", "File not found: " + fileId);
    if (target->folder) return driveError(400, "invalid", "A folder has no content");
  }
  if (type == "media") {
    if (fileId.empty()) return driveError(400, "invalid", "media uploads here only replace a file");
    // The item is changed in place, so its id, name and parent stay the same.
    target->content = request.body;
    target->meta["modifiedTime"] = nextModifiedTime();
    return LoopbackResponse::json(gdMetadata(*target).dump());
  }
  if (type == "multipart") {
    if (!fileId.empty()) return driveError(400, "invalid", "multipart uploads here only create a file");
    auto parts = multipartRelated(request.header("content-type").value_or(""), request.body);
    // Exactly two parts are expected, in this order: the JSON metadata, then the file's bytes.
    if (!parts || parts->size() != 2) return driveError(400, "badContent", "Malformed multipart body.");
    Json meta = Json::parse((*parts)[0].content, nullptr, false);
    if (!meta.is_object() || !meta.contains("name") || !meta.contains("parents"))
      return driveError(400, "badContent", "Malformed metadata.");
    const std::string parent = meta["parents"].at(0).get<std::string>();
    if (!tree.find(parent)) return driveError(404, "notFound", "File not found: " + parent);
    // The stored type is application/octet-stream whatever the metadata or the part's own headers
    // say.
    const Item& item = tree.put(
        newItem(tree, meta["name"].get<std::string>(), "application/octet-stream", parent, (*parts)[1].content));
    return LoopbackResponse::json(gdMetadata(item).dump());
  }
  if (type == "resumable") {
    auto length = request.header("x-upload-content-length");
    Json meta = Json::parse(request.body, nullptr, false);
    if (!length || !meta.is_object()) return driveError(400, "badContent", "Malformed resumable request.");
    // The session only records what the start declared. Nothing in the tree changes until the
    // chunks add up to this total.
    FakeDriveTree::Session session;
    session.total = std::stoull(*length);
    // itemId decides the outcome in chunk: when set, that file is replaced; when empty, a new one
    // is made from parent and name.
    if (!fileId.empty()) {
      session.itemId = fileId;
    } else {
      if (!meta.contains("name") || !meta.contains("parents")) return driveError(400, "required", "name, parents");
      session.parent = meta["parents"].at(0).get<std::string>();
      if (!tree.find(session.parent)) return driveError(404, "notFound", "File not found: " + session.parent);
    }
    session.name = meta.value("name", "");
    const std::string id = tree.startSession("s", std::move(session));
    LoopbackResponse r = LoopbackResponse::text("", 200);
    // The upload_id in this address is what handle looks for in a PUT, so the client must send its
    // chunks to the address as given.
    r.headers.emplace_back("Location", api_->url("/upload/drive/v3/files?uploadType=resumable&upload_id=" + id));
    return r;
  }
  return driveError(400, "invalid", "Invalid value for uploadType");
}

LoopbackResponse FakeGoogleDrive::chunk(const LoopbackRequest& request, const std::string& sessionId, Tree& tree) {
  FakeDriveTree::Session* found = tree.session(sessionId);
  if (!found) return driveError(404, "notFound", "No such upload session.");
  FakeDriveTree::Session& session = *found;
  const std::optional<FakeDriveTree::PieceRange> range = FakeDriveTree::pieceRange(request);
  if (!range) return driveError(400, "badContent", "Content-Range");
  // A chunk must continue where the last one ended and match the declared total. For 600000 bytes,
  // "bytes 262144-524287/600000" is accepted only when 262144 bytes are held and the body has
  // 262144 bytes.
  if (range->total != session.total || range->first != session.received.size() || !range->fits(request.body.size()))
    return driveError(400, "badContent", "Content-Range does not match the session");
  // Only the last chunk may have an odd size: "524288-599999/600000" carries 75712 bytes and
  // passes because last + 1 equals the total.
  if (range->last + 1 < range->total && request.body.size() % kChunkQuantum != 0)
    return driveError(400, "badContent", "Chunks but the last must be a multiple of 256 KiB");
  // Reads the session when it is called, so the range covers just the bytes kept by then. With
  // none kept there is no Range header, since "0-" has no last byte to name.
  auto incomplete = [&]() {
    LoopbackResponse r = LoopbackResponse::text("", 308);
    if (!session.received.empty())
      r.headers.emplace_back("Range", "bytes=0-" + std::to_string(session.received.size() - 1));
    return r;
  };
  // Acts as if the final chunk never arrived: its bytes are dropped and the reply names the
  // earlier range, such as "bytes=0-524287". The flag is cleared first, so the client's second try
  // goes through.
  if (loseNext_ && session.received.size() + request.body.size() == session.total) {
    loseNext_ = false;
    return incomplete();
  }
  session.received += request.body;
  if (session.received.size() < session.total) return incomplete();
  Item item;
  if (!session.itemId.empty()) {
    // The file was there when the session started but may have been deleted since, so it is looked
    // up again and its absence throws.
    const Item* replaced = tree.find(session.itemId);
    if (!replaced) throw std::out_of_range("no item " + session.itemId);
    // Starting from a copy keeps the id, name, parent and MIME type; only the content and the time
    // are new.
    item = *replaced;
    item.content = std::move(session.received);
    item.meta["modifiedTime"] = nextModifiedTime();
  } else {
    item = newItem(tree, session.name, "application/octet-stream", session.parent, std::move(session.received));
  }
  const Item& stored = tree.put(std::move(item));
  // Ended last, because session refers to the entry erased here. stored refers to the tree's item
  // and stays valid for the reply.
  tree.endSession(sessionId);
  return LoopbackResponse::json(gdMetadata(stored).dump(), 200);
}

}  // namespace vellari::test
