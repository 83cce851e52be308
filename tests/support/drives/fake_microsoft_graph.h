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
#include "support/loopback_http_server.h"
#include "utils/json_types.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeMicrosoftGraph {
 public:
  static constexpr const char* kClientId = "00000000-fake-4000-8000-graphclient1";
  static constexpr const char* kScope = "offline_access Files.ReadWrite.AppFolder";

  FakeMicrosoftGraph();
  ~FakeMicrosoftGraph();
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
  std::size_t openSessions() const;
  // The next fragment that would complete a session is not taken: it is
  // answered with 202 and the range the session still expects.
  void loseFinalFragment();

  // "<METHOD> <target>" of every request to the Graph host, in order.
  std::vector<std::string> requests() const;
  // The same for the storage host (downloads and upload sessions).
  std::vector<std::string> storageRequests() const;
  // The requests as the storage host received them.
  std::vector<LoopbackRequest> rawStorageRequests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const;

 private:
  struct Item {
    bool folder = false;
    std::string content;
  };
  struct Session {
    std::string key;
    std::uint64_t total = 0;
    std::string received;
  };

  LoopbackResponse handle(const LoopbackRequest& request);
  LoopbackResponse storage(const LoopbackRequest& request);
  std::string parentOf(const std::string& key) const;

  FakeOAuthTokens tokens_;
  mutable std::mutex mu_;
  // By "<root>/<decoded path>"; a root itself is always a folder.
  std::map<std::string, Item> items_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> requests_, storageRequests_;
  std::vector<LoopbackDownload> downloads_;
  int serial_ = 0;
  bool loseFinal_ = false;
  std::unique_ptr<LoopbackHttpServer> graph_;
  std::unique_ptr<LoopbackHttpServer> storage_;
  std::unique_ptr<LoopbackHttpServer> identity_;
};

}  // namespace vellari::test
