// A loopback stand-in of the Dropbox API (version 2) restricted to what a
// sync target uses, written from the Dropbox protocol: every call a POST;
// RPC calls ("/2/files/delete_v2", "/2/files/create_folder_v2") with JSON
// bodies on the API host, which also serves the token endpoint
// ("/oauth2/token"); content calls ("/2/files/download", "/2/files/upload",
// the upload session's start, append_v2 and finish) on the content host,
// their arguments as JSON in the "Dropbox-API-Arg" header, which must be
// plain ASCII (other characters escaped as \uXXXX). Paths compare without
// regard to ASCII letter case; a missing path is 409 "path/not_found" or
// "path_lookup/not_found"; uploads create missing parent folders; a session
// append or finish at the wrong offset is 409 "incorrect_offset"; a download
// with a Range header gets just that range (206, or 416 past the end). Every
// call needs a live bearer token (fake_oauth.h).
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

class FakeDropbox {
 public:
  static constexpr const char* kClientId = "fakeappkey0dbx";

  FakeDropbox();
  ~FakeDropbox();
  FakeDropbox(const FakeDropbox&) = delete;
  FakeDropbox& operator=(const FakeDropbox&) = delete;

  std::string apiOrigin() const;
  std::string contentOrigin() const;
  FakeOAuthTokens& tokens() { return tokens_; }

  // The file at a Dropbox path ("/a/b.json"); nullopt for none or a folder.
  std::optional<std::string> fileAt(const std::string& path) const;
  bool folderAt(const std::string& path) const;
  std::size_t openSessions() const;

  // "<path> <Dropbox-API-Arg or body>" of every call to either host, in order.
  std::vector<std::string> calls() const;
  // The content host's requests as received.
  std::vector<LoopbackRequest> rawContentRequests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const;

 private:
  struct Item {
    std::string path;  // as first written
    bool folder = false;
    std::string content;
  };
  struct Session {
    std::string received;
  };

  LoopbackResponse api(const LoopbackRequest& request);
  LoopbackResponse content(const LoopbackRequest& request);
  std::optional<LoopbackResponse> refuse(const LoopbackRequest& request);
  void makeParents(const std::string& path);
  Json metadata(const Item& item) const;

  FakeOAuthTokens tokens_;
  mutable std::mutex mu_;
  std::map<std::string, Item> items_;  // by lower-cased path
  std::map<std::string, Session> sessions_;
  std::vector<std::string> calls_;
  std::vector<LoopbackDownload> downloads_;
  int serial_ = 0;
  std::unique_ptr<LoopbackHttpServer> api_;
  std::unique_ptr<LoopbackHttpServer> content_;
};

}  // namespace vellari::test
