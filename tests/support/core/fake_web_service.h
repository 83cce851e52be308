// A loopback fake of the app's own web service, for tests of the web-service
// client, the sync token, the own sync channel, releases and the remote
// configuration.
//
//   test::FakeWebService service(dir.path());     // channel files under dir
//   service.setTokens("old", "r1");
//   service.expireAccessToken();                   // "old" now gets code 1003
//   ... requests to service.origin() ...
//   EXPECT_EQ(service.refreshCount(), 1);
//
// Every reply is the envelope {"code", "message", "data"} with HTTP 200,
// except the stored files of "/api/sync/channel" (their bytes) and the
// configuration files (their JSON). Routes:
//   POST /api/refresh-token        {"refresh_token"} -> data {"access_token", "refresh_token"};
//                                  the old access token then answers 1003;
//                                  an unknown refresh token answers code 1002.
//   POST, DELETE /api/sync/token   take and give back; code 1009 while another
//                                  client holds it (holdSyncTokenElsewhere).
//   GET, POST, DELETE /api/sync/channel  files under the channel directory by
//                                  query or form field "key" (GET of a missing
//                                  file: code 1404 "Failed to get file";
//                                  DELETE with recursive=true removes a folder).
//   POST /api/oauth/baidu-pan/refresh  {"refresh_token"} -> data {"accessToken",
//                                  "expiresIn"} from setBaiduPanRefresh's issuer;
//                                  a refresh token it does not know answers code
//                                  1002, and without an issuer the route is 404.
//   GET /api/app/releases          data = the releases map (no authorisation).
//   GET /config/v1/config.json     the configuration (no authorisation).
//   GET <path of setStaticFile>    that file's body.
// Other /api routes come from `setRoute`, which also replaces the sync token
// and sync channel routes. Authorised routes need
// "authorization: Bearer <access token>": the current token passes, an
// expired one answers 1003, none or an unknown one gets HTTP 401.
// The server listens on 127.0.0.1 and stops when destroyed or after its
// lifetime (10 minutes by default).
#pragma once

#include "support/loopback_http_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vellari::test {

struct FakeWebServiceOptions {
  std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
  // Silence before the refresh reply, so that concurrent requests overlap it.
  std::chrono::milliseconds refreshDelay{0};
};

class FakeWebService {
 public:
  using Json = nlohmann::ordered_json;
  // An extra route: returns the envelope (or any reply) for an authorised request.
  using Route = std::function<LoopbackResponse(const LoopbackRequest&)>;

  explicit FakeWebService(std::filesystem::path channelDir = {}, FakeWebServiceOptions options = {});
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  std::string origin() const { return server_->origin(); }
  std::string url(std::string_view target) const { return server_->url(target); }
  LoopbackHttpServer& server() { return *server_; }

  // The valid pair; earlier access tokens stay expired.
  void setTokens(std::string accessToken, std::string refreshToken);
  // The current access token becomes expired (answers 1003) until a refresh.
  void expireAccessToken();
  std::string accessToken() const;
  std::string refreshToken() const;
  int refreshCount() const;
  // The n-th refresh answers this envelope instead of a new pair (1-based).
  void failRefresh(Json envelope);

  // The next authorised request to "/api/sync/channel" answers HTTP `status`
  // (body {"code": status, "message": "refused"}) and changes nothing.
  void refuseNextChannelRequest(int status);

  void holdSyncTokenElsewhere(bool held);
  // Number of successful takes and give-backs.
  int syncTokenTakes() const;
  int syncTokenReleases() const;
  Json lastSyncTokenBody() const;

  void setConfig(Json config);
  // Replaces the configuration reply (for failures: status 500, drop, delay).
  void setConfigResponse(std::optional<LoopbackResponse> response);
  void setReleases(Json releases);
  void setStaticFile(std::string path, LoopbackResponse response);
  void setRoute(std::string method, std::string path, Route route);
  // The issuer behind the Baidu Pan refresh route: the reply's data for a
  // refresh token, or nullopt when the token is unknown.
  using BaiduPanRefresh = std::function<std::optional<Json>(const std::string& refreshToken)>;
  void setBaiduPanRefresh(BaiduPanRefresh issuer);
  // The next reply to a request for `path` (without query), whatever it is,
  // waits at `gate` until the test opens it.
  void holdNextReply(std::string path, std::shared_ptr<LoopbackGate> gate);

  // Requests seen, in order, and those for one path (without query).
  std::vector<LoopbackRequest> requests() const { return server_->requests(); }
  std::size_t countRequests(std::string_view path) const;

  // Envelope helper for routes.
  static LoopbackResponse envelope(Json code, Json data = nullptr, Json message = nullptr);

 private:
  LoopbackResponse handle(const LoopbackRequest& request);
  LoopbackResponse handleChannel(const LoopbackRequest& request);
  // Nullopt when authorised, else the refusal.
  std::optional<LoopbackResponse> checkAuth(const LoopbackRequest& request);

  std::filesystem::path channelDir_;
  FakeWebServiceOptions options_;
  mutable std::mutex mu_;
  std::string access_ = "access-0";
  std::string refresh_ = "refresh-0";
  std::set<std::string> expired_;
  int refreshes_ = 0;
  int generation_ = 0;
  std::optional<Json> refreshFailure_;
  std::optional<int> refuseChannel_;
  bool tokenHeldElsewhere_ = false;
  bool tokenTaken_ = false;
  int takes_ = 0;
  int releases_ = 0;
  Json lastTokenBody_;
  Json config_ = Json::object();
  std::optional<LoopbackResponse> configResponse_;
  Json releasesData_ = Json::object();
  std::map<std::string, LoopbackResponse> staticFiles_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  BaiduPanRefresh baiduPanRefresh_;
  std::map<std::string, std::shared_ptr<LoopbackGate>> holds_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace vellari::test
