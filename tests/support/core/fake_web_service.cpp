/*
 * Imitates the application's web service on a loopback server, with its state in memory and
 * channel files in a directory. handle() answers the public paths first, then checks the bearer
 * token, then tries the test's own routes, and last the built-in token and channel endpoints. One
 * mutex guards the state shared by the tests' setters and the server's handler; it is not
 * recursive, so it is released before calling anything that locks it again or runs a test's
 * callback.
 */
#include "support/core/fake_web_service.h"

#include "support/multipart_form.h"

#include <fstream>
#include <sstream>

namespace vellari::test {
namespace {

using Json = FakeWebService::Json;

std::string formComponentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // Reads the two characters after the percent sign as one base-16 byte, so "%2F" becomes a
      // slash. A percent sign with fewer than two characters after it is kept.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      // A name without an equals sign gets an empty value. As assignment is used, the last of
      // several equal names wins.
      out[formComponentDecode(pair)] = "";
    } else {
      out[formComponentDecode(pair.substr(0, eq))] = formComponentDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// A channel key: relative segments only, so the fake never leaves its directory.
bool usableKey(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find('\\') != std::string::npos) return false;
  std::stringstream ss(key);
  std::string segment;
  // Checks segment by segment: "a//b" fails on its empty middle and "a/../b" on its dots.
  while (std::getline(ss, segment, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  // getline yields no empty segment after a final slash, so "a/" passes the loop and has to be
  // refused here.
  return key.back() != '/';
}

LoopbackResponse jsonReply(const Json& value) { return LoopbackResponse::json(value.dump()); }

}  // namespace

// Wraps a result in the service's JSON body. The code here belongs to the body and is separate
// from the HTTP status.
LoopbackResponse FakeWebService::envelope(Json code, Json data, Json message) {
  Json body{{"code", code}, {"message", message}, {"data", data}};
  return jsonReply(body);
}

FakeWebService::FakeWebService(std::filesystem::path channelDir, FakeWebServiceOptions options)
    : channelDir_(std::move(channelDir)), options_(options) {
  LoopbackServerOptions serverOptions;
  serverOptions.lifetime = options_.lifetime;
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](const LoopbackRequest& request) {
        // handle() locks mu_ itself, so the guard for the holds comes after it. The request has
        // therefore already taken effect when its reply is held.
        LoopbackResponse reply = handle(request);
        std::lock_guard lock(mu_);
        if (auto it = holds_.find(request.path()); it != holds_.end()) {
          reply.holdUntil = it->second;
          // A hold serves one reply: it is removed with its first use, whatever the request's
          // method.
          holds_.erase(it);
        }
        return reply;
      },
      serverOptions);
}

// Stops the server first, because its handler uses members that are about to be destroyed.
FakeWebService::~FakeWebService() { server_->stop(); }

void FakeWebService::holdNextReply(std::string path, std::shared_ptr<LoopbackGate> gate) {
  std::lock_guard lock(mu_);
  holds_[std::move(path)] = std::move(gate);
}

void FakeWebService::setTokens(std::string accessToken, std::string refreshToken) {
  std::lock_guard lock(mu_);
  // The replaced token is remembered as expired, so checkAuth answers it with code 1003 and not
  // with 401. Setting the same token again must not expire it, hence the comparison.
  if (access_ != accessToken) expired_.insert(access_);
  expired_.erase(accessToken);
  access_ = std::move(accessToken);
  refresh_ = std::move(refreshToken);
}

void FakeWebService::expireAccessToken() {
  std::lock_guard lock(mu_);
  expired_.insert(access_);
  // The new value has not been sent to a client, so one that holds the old token has to refresh.
  // With generation_ at 1 this makes "access-unissued-2", and the next refresh issues "access-3".
  access_ = "access-unissued-" + std::to_string(++generation_);
}

std::string FakeWebService::accessToken() const {
  std::lock_guard lock(mu_);
  return access_;
}

std::string FakeWebService::refreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

int FakeWebService::refreshCount() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

void FakeWebService::failRefresh(Json envelope) {
  std::lock_guard lock(mu_);
  refreshFailure_ = std::move(envelope);
}

void FakeWebService::holdSyncTokenElsewhere(bool held) {
  std::lock_guard lock(mu_);
  tokenHeldElsewhere_ = held;
}

int FakeWebService::syncTokenTakes() const {
  std::lock_guard lock(mu_);
  return takes_;
}

int FakeWebService::syncTokenReleases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

FakeWebService::Json FakeWebService::lastSyncTokenBody() const {
  std::lock_guard lock(mu_);
  return lastTokenBody_;
}

void FakeWebService::setConfig(Json config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void FakeWebService::setConfigResponse(std::optional<LoopbackResponse> response) {
  std::lock_guard lock(mu_);
  configResponse_ = std::move(response);
}

void FakeWebService::setReleases(Json releases) {
  std::lock_guard lock(mu_);
  releasesData_ = std::move(releases);
}

void FakeWebService::setStaticFile(std::string path, LoopbackResponse response) {
  std::lock_guard lock(mu_);
  staticFiles_[std::move(path)] = std::move(response);
}

void FakeWebService::setRoute(std::string method, std::string path, Route route) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

void FakeWebService::setBaiduPanRefresh(BaiduPanRefresh issuer) {
  std::lock_guard lock(mu_);
  baiduPanRefresh_ = std::move(issuer);
}

std::size_t FakeWebService::countRequests(std::string_view path) const {
  std::size_t n = 0;
  // Adds one for each match, whatever the method.
  for (const auto& r : server_->requests()) n += r.path() == path;
  return n;
}

// Returns nothing when the request may go on. A missing or unknown token gets 401, while one that
// was once valid gets code 1003, which lets a test tell a needed refresh from a refused login.
std::optional<LoopbackResponse> FakeWebService::checkAuth(const LoopbackRequest& request) {
  auto header = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || header->compare(0, kBearer.size(), kBearer) != 0) {
    return LoopbackResponse::json(R"({"code":401,"message":"unauthorized","data":null})", 401);
  }
  std::string token = header->substr(kBearer.size());
  std::lock_guard lock(mu_);
  if (token == access_) return std::nullopt;
  if (expired_.count(token)) return envelope(1003, nullptr, "access token expired");
  return LoopbackResponse::json(R"({"code":401,"message":"unauthorized","data":null})", 401);
}

LoopbackResponse FakeWebService::handle(const LoopbackRequest& request) {
  const std::string path = request.path();
  {
    // The lock covers only this block, since checkAuth below takes it again. Paths answered in
    // here need no bearer token.
    std::lock_guard lock(mu_);
    if (request.method == "GET" && path == "/config/v1/config.json") {
      if (configResponse_) return *configResponse_;
      return jsonReply(config_);
    }
    // Tested before the releases path, so a static file can replace that answer, but not the
    // configuration above.
    if (auto it = staticFiles_.find(path); it != staticFiles_.end() && request.method == "GET") {
      return it->second;
    }
    if (request.method == "GET" && path == "/api/app/releases") {
      return envelope(0, releasesData_);
    }
    if (request.method == "POST" && path == "/api/refresh-token") {
      // With exceptions switched off, malformed JSON gives a discarded value, which fails the
      // is_object test below.
      Json body = Json::parse(request.body, nullptr, false);
      // Counts every attempt, including the refused ones.
      ++refreshes_;
      LoopbackResponse reply;
      // A scripted failure wins over a correct refresh token and leaves both tokens unchanged. It
      // is not used up here, so later refreshes fail as well.
      if (refreshFailure_) {
        reply = jsonReply(*refreshFailure_);
      } else if (!body.is_object() || body.value("refresh_token", Json()) != Json(refresh_)) {
        reply = envelope(1002, nullptr, "invalid refresh token");
      } else {
        // Both tokens change together: with generation_ going from 1 to 2 the client gets
        // "access-2" and "refresh-2". The old access token counts as expired and the old refresh
        // token no longer matches.
        ++generation_;
        expired_.insert(access_);
        access_ = "access-" + std::to_string(generation_);
        refresh_ = "refresh-" + std::to_string(generation_);
        reply = envelope(0, Json{{"access_token", access_}, {"refresh_token", refresh_}});
      }
      reply.delay = options_.refreshDelay;
      return reply;
    }
  }
  if (auto refusal = checkAuth(request)) return *refusal;
  // A test's own route stands in for the built-in ones below.
  Route route;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({request.method, path});
    if (it != routes_.end()) route = it->second;
  }
  // Runs on a copy, outside the lock, so the route may call the service's own methods.
  if (route) return route(request);
  if (request.method == "POST" && path == "/api/oauth/baidu-pan/refresh") {
    BaiduPanRefresh issuer;
    {
      std::lock_guard lock(mu_);
      issuer = baiduPanRefresh_;
    }
    // Without an issuer the request falls through to the 404 at the end. An issuer that returns
    // nothing gives the same refusal as a missing or non-string token.
    if (issuer) {
      Json body = Json::parse(request.body, nullptr, false);
      Json token = body.is_object() ? body.value("refresh_token", Json()) : Json();
      std::optional<Json> data = token.is_string() ? issuer(token.get<std::string>()) : std::nullopt;
      if (!data) return envelope(1002, nullptr, "invalid refresh token");
      return envelope(0, *data);
    }
  }
  if (path == "/api/sync/token") {
    std::lock_guard lock(mu_);
    if (request.method == "POST") {
      // Stored before the held check, so lastSyncTokenBody() also shows a refused attempt, though
      // only granted ones count as takes. The third grant returns "sync-3".
      lastTokenBody_ = Json::parse(request.body, nullptr, false);
      if (tokenHeldElsewhere_) return envelope(1009, nullptr, "sync token is held by another client");
      tokenTaken_ = true;
      ++takes_;
      return envelope(0, Json{{"token", "sync-" + std::to_string(takes_)}});
    }
    if (request.method == "DELETE") {
      tokenTaken_ = false;
      ++releases_;
      return envelope(0);
    }
  }
  if (path == "/api/sync/channel") {
    std::optional<int> refusal;
    {
      std::lock_guard lock(mu_);
      // Takes the refusal and clears it in one step under the lock, so it hits a single channel
      // request. Its number serves as both body code and HTTP status.
      refusal.swap(refuseChannel_);
    }
    if (refusal) {
      return LoopbackResponse::json(Json{{"code", *refusal}, {"message", "refused"}, {"data", nullptr}}.dump(),
                                    *refusal);
    }
    return handleChannel(request);
  }
  return LoopbackResponse::json(R"({"code":404,"message":"not found","data":null})", 404);
}

void FakeWebService::refuseNextChannelRequest(int status) {
  std::lock_guard lock(mu_);
  refuseChannel_ = status;
}

// Maps channel keys to files below channelDir_. A download returns the raw bytes, while failures
// and the other methods answer with an envelope.
LoopbackResponse FakeWebService::handleChannel(const LoopbackRequest& request) {
  if (channelDir_.empty()) return envelope(500, nullptr, "no channel directory");
  namespace fs = std::filesystem;
  auto query = parseQuery(request.query());
  if (request.method == "GET") {
    // A missing parameter reads as an empty string, which usableKey refuses.
    std::string key = query["key"];
    if (!usableKey(key)) return envelope(400, nullptr, "bad key");
    fs::path file = channelDir_ / key;
    // With an error code the file check does not throw; a missing file or a directory gives code
    // 1404.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return envelope(1404, nullptr, "Failed to get file: " + key);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return LoopbackResponse::text(out.str(), 200, "application/octet-stream");
  }
  if (request.method == "POST") {
    auto parts = parseMultipart(request);
    std::optional<std::string> key;
    // Points into parts, which must therefore outlive it. A filename tells the file part from the
    // plain key field, and the last match of each wins.
    const FormPart* file = nullptr;
    for (const auto& part : parts) {
      if (part.name == "key" && !part.filename) key = part.body;
      if (part.name == "file" && part.filename) file = &part;
    }
    if (!key || !usableKey(*key) || !file) return envelope(400, nullptr, "bad upload");
    fs::path target = channelDir_ / *key;
    std::error_code ec;
    // The error is not examined here: if the directory could not be made, opening the file fails
    // and the check after close() reports it.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << file->body;
    // Closing flushes the buffer, so a late write error is set on the stream before it is tested.
    out.close();
    if (!out) return envelope(500, nullptr, "write failed");
    return envelope(0);
  }
  if (request.method == "DELETE") {
    std::string key = query["key"];
    if (!usableKey(key)) return envelope(400, nullptr, "bad key");
    fs::path target = channelDir_ / key;
    std::error_code ec;
    // Only "true" removes a whole tree. The error code is not reported, so deleting a file that is
    // already gone answers code 0.
    if (query["recursive"] == "true") {
      fs::remove_all(target, ec);
    } else {
      fs::remove(target, ec);
    }
    return envelope(0);
  }
  return envelope(405, nullptr, "method not allowed");
}

}  // namespace vellari::test
