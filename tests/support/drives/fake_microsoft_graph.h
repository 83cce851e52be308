// A loopback stand-in of Microsoft Graph (version 1.0) restricted to the
// drive items a sync target uses, written from the Graph protocol: items
// addressed by path under a drive root ("/me/drive/special/approot",
// "/me/drive/root", "/drives/{id}/root"), content downloads that answer 302
// with a pre-authenticated address on another host (which refuses a request
// that carries an Authorization header, as the storage hosts do), content
// uploads, folder creation with conflict behaviour "fail", upload sessions on
// that other host (202 and nextExpectedRanges while incomplete, 201 or 200 at
// the end), downloads of a Range header's range there (206, or 416 past the
// end), and deletion of a folder with everything below it. Folders must
// exist before something is put into them. The token endpoint
// ("/common/oauth2/v2.0/token") has a host of its own.
#pragma once

#include "support/drives/fake_oauth.h"
#include "support/drives/fake_drive_tree.h"
#include "utils/json_types.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeMicrosoftGraph {
 public:
  static constexpr const char* kClientId = "00000000-fake-4000-8000-graphclient1";
  static constexpr const char* kScope = "offline_access Files.ReadWrite.AppFolder";

  FakeMicrosoftGraph();
  FakeMicrosoftGraph(const FakeMicrosoftGraph&) = delete;
  FakeMicrosoftGraph& operator=(const FakeMicrosoftGraph&) = delete;

  // "http://127.0.0.1:<port>/v1.0"
  std::string graphBase() const;
  // The token endpoint's origin (the path is "/common/oauth2/v2.0/token").
  std::string identityOrigin() const;
  FakeOAuthTokens& tokens() { return tokens_; }

  // The file under a drive root ("approot", "me", or "drive:<id>") at a path
  // of names ("a/b.json"); nullopt for none or a folder.
  std::optional<std::string> fileAt(const std::string& root, const std::string& path) const;
  bool folderAt(const std::string& root, const std::string& path) const;
  std::size_t openSessions() const { return drive_.openSessions(); }
  // The next fragment that would complete a session is not taken: it is
  // answered with 202 and the range the session still expects.
  void loseFinalFragment();

  // "<METHOD> <target>" of every request to the Graph host, in order.
  std::vector<std::string> requests() const { return linesOf("graph"); }
  // The same for the storage host (downloads and upload sessions).
  std::vector<std::string> storageRequests() const { return linesOf("storage"); }
  // The requests as the storage host received them.
  std::vector<LoopbackRequest> rawStorageRequests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const { return drive_.downloads(); }

 private:
  using Tree = FakeDriveTree::Tree;
  using Item = FakeDriveTree::Item;

  LoopbackResponse handle(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse storage(const LoopbackRequest& request, Tree& tree);
  std::vector<std::string> linesOf(const std::string& host) const;

  FakeOAuthTokens tokens_;
  bool loseFinal_ = false;  // under the drive's lock
  // The drive roots ("approot", "me", "drive:<id>") are folders below the
  // tree's root; an item's key is "<root>/<decoded path>".
  FakeDriveTree drive_;
  LoopbackHttpServer* graph_ = nullptr;
  LoopbackHttpServer* storage_ = nullptr;
  // The token endpoint is no drive host: it logs nothing.
  std::unique_ptr<LoopbackHttpServer> identity_;
};

}  // namespace vellari::test
