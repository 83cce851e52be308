// The in-memory drive under the drive stand-ins: a tree of folders and files
// by id (each with its parent's id and its name), path lookups through it,
// the upload sessions in progress, one-time download tickets, the downloads
// served (with their ranges) and the log of every request to any of the
// stand-in's hosts, behind one lock. A stand-in keeps only its routing, its
// token check and its reply formats: the tree runs each of its hosts, whose
// handler runs with the lock held and reaches the tree.
//
//   api_ = &drive_.serve("api", [this](const LoopbackRequest& r, FakeDriveTree::Tree& t) { return api(r, t); });
#pragma once

#include "support/http_query.h"
#include "support/loopback_http_server.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellari::test {

class FakeDriveTree {
 public:
  struct Item {
    std::string id;
    std::string parent;  // "" for the root
    std::string name;
    bool folder = false;
    std::string content;
    // The stand-in's own fields of the item (a display path, a MIME type, a
    // modification time).
    std::map<std::string, std::string> meta{};
  };
  // An upload in progress: where it lands, the bytes that arrived in order
  // or by part number, and what its start declared.
  struct Session {
    std::string itemId;  // the item it replaces or creates
    std::string parent, name;
    std::string path;  // for a stand-in that names the target by its path
    std::uint64_t total = 0;
    std::string received;
    std::map<int, std::string> parts;
    std::map<int, std::int64_t> partSizes;
    std::vector<std::string> blocks;
  };
  // The piece of an upload session that a request's Content-Range names
  // ("bytes <first>-<last>/<total>").
  struct PieceRange {
    std::uint64_t first = 0, last = 0, total = 0;
    // Whether the range lies inside the total and is as long as `bodySize`.
    bool fits(std::size_t bodySize) const { return last < total && last + 1 - first == bodySize; }
  };
  // The Content-Range of an upload piece, or nothing when the request has
  // none of that form.
  static std::optional<PieceRange> pieceRange(const LoopbackRequest& request);

  // One request as one of the stand-in's hosts received it.
  struct Seen {
    std::string host;
    LoopbackRequest request;
  };

  // What a host's handler reaches while it holds the lock.
  class Tree {
   public:
    const std::string& rootId() const { return rootId_; }
    const Item* find(const std::string& id) const;
    Item* find(const std::string& id);
    // The first child of that name (in creation order), if any.
    const Item* childNamed(const std::string& parent, const std::string& name) const;
    // Every item but the root, in creation order.
    std::vector<const Item*> inOrder() const;
    // The children of a folder by name.
    std::map<std::string, const Item*> children(const std::string& parent) const;
    // The id of the item at a path of names from the root ("a/b.json";
    // empty segments are skipped).
    std::optional<std::string> idOfPath(const std::string& path) const;
    // The item's path of names from the root.
    std::string pathOf(const Item& item) const;
    // A new id: `prefix` and the next serial number (one sequence for every
    // id, ticket and session of the tree).
    std::string newId(std::string_view prefix);
    Item& put(Item item);
    // The folder at a path of names, created with the folders on the way
    // (ids of `idPrefix`) where missing; gives its id.
    std::string makeFolders(const std::string& path, std::string_view idPrefix);
    // Seeds a file at a path of names, creating the folders on the way with
    // ids of `idPrefix`; gives the file's id.
    std::string putPath(const std::string& path, std::string content, std::string_view idPrefix);
    // Removes the item and everything below it.
    void removeTree(const std::string& id);

    std::string startSession(std::string_view idPrefix, Session session);
    Session* session(const std::string& id);
    void endSession(const std::string& id) { sessions_.erase(id); }

    // A one-time ticket for an item's download; redeeming it ends it.
    std::string issueTicket(std::string_view prefix, const std::string& itemId);
    std::optional<std::string> redeemTicket(const std::string& ticket);
    // The item's content as a download (just the Range header's range: 206,
    // or 416 past the end), recorded under `path` (the item's path of
    // names when empty).
    LoopbackResponse download(const LoopbackRequest& request, const Item& item, std::string path = {});

   private:
    friend class FakeDriveTree;
    std::string rootId_;
    std::map<std::string, Item> items_;  // by id
    std::vector<std::string> order_;     // ids in creation order
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> tickets_;  // ticket -> item id
    std::vector<LoopbackDownload> downloads_;
    std::vector<Seen> seen_;
    std::uint64_t serial_ = 1;
  };

  using Handler = std::function<LoopbackResponse(const LoopbackRequest&, Tree&)>;

  // A tree holding only its root folder, of id `rootId`.
  explicit FakeDriveTree(std::string rootId, std::uint64_t firstSerial = 1);
  // Stops the hosts before anything they reach goes.
  ~FakeDriveTree();
  FakeDriveTree(const FakeDriveTree&) = delete;
  FakeDriveTree& operator=(const FakeDriveTree&) = delete;

  // Starts the stand-in's host `name`: each request is logged as that
  // host's, then `handler` answers it under the lock. The server lives as
  // long as the tree.
  LoopbackHttpServer& serve(std::string name, Handler handler);
  // The names of a path, empty ones skipped ("/a//b" is "a", "b").
  static std::vector<std::string> segments(const std::string& path);
  // Runs `f` with the tree under the lock: for the stand-in's own accessors
  // and settings.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mu_);
    return f(const_cast<Tree&>(tree_));
  }

  // The content of the file at a path of names, nullopt for none or a folder.
  std::optional<std::string> file(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  // Every item's path but the root's, sorted.
  std::vector<std::string> paths() const;
  std::size_t openSessions() const;
  std::vector<Seen> requests() const;
  // "<host> <METHOD> <path>" of every request, in order.
  std::vector<std::string> lines() const;
  void clearRequests();
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const;

 private:
  mutable std::mutex mu_;
  Tree tree_;
  std::vector<std::unique_ptr<LoopbackHttpServer>> servers_;
};

}  // namespace vellari::test
