#include "support/drives/fake_drive_tree.h"

#include <algorithm>
#include <regex>
#include <set>

namespace vellari::test {

// "bytes 0-99/250" gives 0, 99 and 250, the end being inclusive as in HTTP. A missing header or an
// unknown total ("*") gives nullopt.
std::optional<FakeDriveTree::PieceRange> FakeDriveTree::pieceRange(const LoopbackRequest& request) {
  static const std::regex pattern("^bytes (\\d+)-(\\d+)/(\\d+)$");
  std::smatch m;
  // Kept in a named string because the match results point into it.
  const std::string range = request.header("content-range").value_or("");
  if (!std::regex_match(range, m, pattern)) return std::nullopt;
  return PieceRange{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}


// Empty segments are dropped: "/a//b/" gives "a" and "b", and an empty path or "/" gives none,
// which the path lookups take as the root.
std::vector<std::string> FakeDriveTree::segments(const std::string& path) {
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

// The pointer leads into the tree, not to a copy, and must not be used after the item is removed.
const FakeDriveTree::Item* FakeDriveTree::Tree::find(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

FakeDriveTree::Item* FakeDriveTree::Tree::find(const std::string& id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

// Searches in creation order, so the earliest of several siblings with one name wins. Ids in
// order_ must also be in items_, or at() throws; put and removeTree keep the two in step.
const FakeDriveTree::Item* FakeDriveTree::Tree::childNamed(const std::string& parent, const std::string& name) const {
  for (const auto& id : order_) {
    const Item& item = items_.at(id);
    if (item.parent == parent && item.name == name) return &item;
  }
  return nullptr;
}

std::vector<const FakeDriveTree::Item*> FakeDriveTree::Tree::inOrder() const {
  std::vector<const Item*> out;
  for (const auto& id : order_) out.push_back(&items_.at(id));
  return out;
}

std::map<std::string, const FakeDriveTree::Item*> FakeDriveTree::Tree::children(const std::string& parent) const {
  std::map<std::string, const Item*> out;
  // Keyed by name, so siblings that share a name leave one entry.
  for (const auto& [id, item] : items_)
    if (item.parent == parent && id != rootId_) out[item.name] = &item;
  return out;
}

std::optional<std::string> FakeDriveTree::Tree::idOfPath(const std::string& path) const {
  std::string at = rootId_;
  for (const auto& segment : segments(path)) {
    const Item* child = childNamed(at, segment);
    if (!child) return std::nullopt;
    at = child->id;
  }
  return at;
}

std::string FakeDriveTree::Tree::pathOf(const Item& item) const {
  std::string path = item.name;
  // Climbs until the root, whose name is not added, so the result has no leading slash.
  for (std::string parent = item.parent; !parent.empty() && parent != rootId_;) {
    const Item& p = items_.at(parent);
    path = p.name + "/" + path;
    parent = p.parent;
  }
  return path;
}

// Items, sessions and tickets draw on one counter, so a number is not used twice even where
// prefixes are the same.
std::string FakeDriveTree::Tree::newId(std::string_view prefix) { return std::string(prefix) + std::to_string(serial_++); }

FakeDriveTree::Item& FakeDriveTree::Tree::put(Item item) {
  // The id is copied because the item is moved from below. Replacing an item keeps its place in
  // order_.
  std::string id = item.id;
  if (!items_.count(id)) order_.push_back(id);
  return items_[id] = std::move(item);
}

std::string FakeDriveTree::Tree::makeFolders(const std::string& path, std::string_view idPrefix) {
  std::string at = rootId_;
  for (const auto& segment : segments(path)) {
    const Item* child = childNamed(at, segment);
    at = child ? child->id : put(Item{newId(idPrefix), at, segment, true, {}}).id;
  }
  return at;
}

// Existing folders are walked through, missing ones are created, and the last segment becomes the
// file. An existing file keeps its id and gets the new content.
std::string FakeDriveTree::Tree::putPath(const std::string& path, std::string content, std::string_view idPrefix) {
  const auto names = segments(path);
  std::string parent = rootId_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Item* child = childNamed(parent, names[i]);
    const bool last = i + 1 == names.size();
    if (child && !last) {
      parent = child->id;
      continue;
    }
    std::string id = child ? child->id : newId(idPrefix);
    put(Item{id, parent, names[i], !last, last ? std::move(content) : std::string()});
    if (last) return id;
    parent = id;
  }
  return parent;
}

void FakeDriveTree::Tree::removeTree(const std::string& id) {
  // The id is copied first: a caller may pass the id stored in the item itself, which is destroyed
  // by the erase below.
  std::set<std::string> gone = {id};
  // A pass can meet an item before its parent is marked, so passes repeat until one adds nothing.
  for (bool more = true; more;) {
    more = false;
    for (const auto& [itemId, item] : items_)
      if (!gone.count(itemId) && gone.count(item.parent)) more = gone.insert(itemId).second || more;
  }
  for (const auto& itemId : gone) items_.erase(itemId);
  order_.erase(std::remove_if(order_.begin(), order_.end(), [&](const std::string& id) { return gone.count(id) > 0; }),
               order_.end());
}

std::string FakeDriveTree::Tree::startSession(std::string_view idPrefix, Session session) {
  std::string id = newId(idPrefix);
  sessions_[id] = std::move(session);
  return id;
}

FakeDriveTree::Session* FakeDriveTree::Tree::session(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string FakeDriveTree::Tree::issueTicket(std::string_view prefix, const std::string& itemId) {
  std::string ticket = newId(prefix);
  tickets_[ticket] = itemId;
  return ticket;
}

std::optional<std::string> FakeDriveTree::Tree::redeemTicket(const std::string& ticket) {
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  // The id is moved out before the erase destroys it. A second redeem of the same ticket finds
  // nothing.
  std::string id = std::move(it->second);
  tickets_.erase(it);
  return id;
}

LoopbackResponse FakeDriveTree::Tree::download(const LoopbackRequest& request, const Item& item, std::string path) {
  downloads_.push_back({path.empty() ? pathOf(item) : std::move(path), request.header("range")});
  return LoopbackResponse::download(request, item.content);
}

FakeDriveTree::FakeDriveTree(std::string rootId, std::uint64_t firstSerial) {
  tree_.rootId_ = rootId;
  tree_.serial_ = firstSerial;
  // The root is stored directly rather than through put, so it is missing from order_ and
  // childNamed cannot return it.
  tree_.items_[rootId] = Item{rootId, "", "", true, {}};
}

// The servers go first, since their handlers use the mutex and the tree.
FakeDriveTree::~FakeDriveTree() { servers_.clear(); }

LoopbackHttpServer& FakeDriveTree::serve(std::string name, Handler handler) {
  servers_.push_back(std::make_unique<LoopbackHttpServer>(
      [this, name = std::move(name), handler = std::move(handler)](const LoopbackRequest& request) {
        // The lock is held through the handler, so requests to different servers run one at a
        // time. A handler must work on the tree it is given and not call methods such as file(),
        // which lock again.
        std::lock_guard lock(mu_);
        // Logged before the handler runs, so refused requests are seen too.
        tree_.seen_.push_back({name, request});
        return handler(request, tree_);
      }));
  // The servers are held by pointer, so this reference stays good when the vector grows.
  return *servers_.back();
}

std::optional<std::string> FakeDriveTree::file(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto id = tree_.idOfPath(path);
  if (!id || tree_.items_.at(*id).folder) return std::nullopt;
  return tree_.items_.at(*id).content;
}

bool FakeDriveTree::isFolder(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto id = tree_.idOfPath(path);
  return id && tree_.items_.at(*id).folder;
}

std::vector<std::string> FakeDriveTree::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, item] : tree_.items_)
    if (id != tree_.rootId_) out.push_back(tree_.pathOf(item));
  // Items are stored by id, so the paths need sorting.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t FakeDriveTree::openSessions() const {
  std::lock_guard lock(mu_);
  return tree_.sessions_.size();
}

std::vector<FakeDriveTree::Seen> FakeDriveTree::requests() const {
  std::lock_guard lock(mu_);
  return tree_.seen_;
}

std::vector<std::string> FakeDriveTree::lines() const {
  std::vector<std::string> out;
  // requests() locks and returns a copy, so no lock is taken here.
  for (const auto& seen : requests()) out.push_back(seen.host + " " + seen.request.method + " " + seen.request.path());
  return out;
}

void FakeDriveTree::clearRequests() {
  std::lock_guard lock(mu_);
  // The download log is kept.
  tree_.seen_.clear();
}

std::vector<LoopbackDownload> FakeDriveTree::downloads() const {
  std::lock_guard lock(mu_);
  return tree_.downloads_;
}

}  // namespace vellari::test
