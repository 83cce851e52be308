// A loopback stand-in of Google Drive (API version 3) restricted to what a
// sync target uses, written from the Drive protocol: the application-data
// space "appDataFolder" with files and folders by id, name queries ("q"),
// media downloads, multipart and media uploads, resumable upload sessions
// (308 while incomplete, Range of what arrived, chunks in multiples of
// 256 KiB) and deletion of a folder with everything below it. The files and
// upload collections live on one API host; the token endpoint ("/token") on a
// host of its own. Every request but a session's chunk needs a live bearer
// token (fake_oauth.h).
#pragma once

#include "support/drives/fake_oauth.h"
#include "support/drives/fake_drive_tree.h"
#include "utils/json_types.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeGoogleDrive {
 public:
  static constexpr const char* kClientId = "fake-client.apps.googleusercontent.com";
  static constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

  FakeGoogleDrive();
  FakeGoogleDrive(const FakeGoogleDrive&) = delete;
  FakeGoogleDrive& operator=(const FakeGoogleDrive&) = delete;

  // "http://127.0.0.1:<port>": the API host ("/drive/v3", "/upload/drive/v3").
  std::string apiOrigin() const;
  // The token endpoint's full address.
  std::string tokenUrl() const;
  FakeOAuthTokens& tokens() { return tokens_; }

  // The content of the file at this path of names below appDataFolder
  // ("a/b/c.json"), nullopt when there is none or it is a folder.
  std::optional<std::string> fileAt(const std::string& path) const;
  // The id of the item at the path ("" for none).
  std::string idAt(const std::string& path) const;
  std::size_t fileCount() const;
  // Sessions begun and not completed.
  std::size_t openSessions() const { return drive_.openSessions(); }
  // The next chunk that would complete a session is not taken: it is
  // answered with 308 and the range of what the session holds, as Drive
  // answers a chunk it lost.
  void loseFinalChunk();
  // Adds an item directly (a folder when content is nullopt), for cases such
  // as two items of one name; returns its id. Every change of an item makes
  // it the most recently modified, unless a time (RFC 3339) is given here.
  std::string addItem(const std::string& parentId, const std::string& name, std::optional<std::string> content,
                      std::optional<std::string> modifiedTime = std::nullopt);

  // Puts new content into the item, leaving its modification time as it was
  // (a test restoring an earlier state).
  void replaceContent(const std::string& id, std::string content);
  // How many items of this name there are under the parent.
  std::size_t countNamed(const std::string& parentId, const std::string& name) const;

  // "<METHOD> <target>" of every request to the API host, in order.
  std::vector<std::string> requests() const;
  // The requests as the API host received them.
  std::vector<LoopbackRequest> rawRequests() const;

 private:
  using Tree = FakeDriveTree::Tree;
  using Item = FakeDriveTree::Item;

  LoopbackResponse handle(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse list(const std::map<std::string, std::string>& query, Tree& tree);
  LoopbackResponse upload(const LoopbackRequest& request, const std::map<std::string, std::string>& query,
                          const std::string& fileId, Tree& tree);
  LoopbackResponse chunk(const LoopbackRequest& request, const std::string& sessionId, Tree& tree);
  Item newItem(Tree& tree, std::string name, std::string mimeType, std::string parent, std::string content,
               std::optional<std::string> modifiedTime = std::nullopt);
  std::string nextModifiedTime();

  FakeOAuthTokens tokens_;
  // Under the drive's lock.
  bool loseNext_ = false;
  int modifications_ = 0;
  // Items carry meta "mimeType" and "modifiedTime".
  FakeDriveTree drive_;
  LoopbackHttpServer* api_ = nullptr;
  // The token endpoint is no drive host: it logs nothing.
  std::unique_ptr<LoopbackHttpServer> oauth_;
};

}  // namespace vellari::test
