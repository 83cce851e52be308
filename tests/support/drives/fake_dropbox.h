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
#include "support/drives/fake_drive_tree.h"
#include "utils/json_types.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeDropbox {
 public:
  static constexpr const char* kClientId = "fakeappkey0dbx";

  FakeDropbox();
  FakeDropbox(const FakeDropbox&) = delete;
  FakeDropbox& operator=(const FakeDropbox&) = delete;

  std::string apiOrigin() const;
  std::string contentOrigin() const;
  FakeOAuthTokens& tokens() { return tokens_; }

  // The file at a Dropbox path ("/a/b.json"); nullopt for none or a folder.
  std::optional<std::string> fileAt(const std::string& path) const;
  bool folderAt(const std::string& path) const;
  std::size_t openSessions() const { return drive_.openSessions(); }

  // "<path> <Dropbox-API-Arg or body>" of every call to either host, in order.
  std::vector<std::string> calls() const;
  // The content host's requests as received.
  std::vector<LoopbackRequest> rawContentRequests() const;
  // Every download of a file's content served, in order.
  std::vector<LoopbackDownload> downloads() const { return drive_.downloads(); }

 private:
  using Tree = FakeDriveTree::Tree;
  using Item = FakeDriveTree::Item;

  LoopbackResponse api(const LoopbackRequest& request, Tree& tree);
  LoopbackResponse content(const LoopbackRequest& request, Tree& tree);
  std::optional<LoopbackResponse> refuse(const LoopbackRequest& request);

  FakeOAuthTokens tokens_;
  // An item's id is its lower-cased path; meta "path" is its path as first
  // written.
  FakeDriveTree drive_;
  LoopbackHttpServer* api_ = nullptr;
  LoopbackHttpServer* content_ = nullptr;
};

}  // namespace vellari::test
