/*
 * Gets the releases map by loading the app configuration, deriving a base address from it, sending
 * one GET and unwrapping the reply. A missing configuration or base address ends the call with
 * nullopt before any request is sent. The request and the decoding run inside one attempt, so an
 * exception from either is logged and becomes nullopt.
 */
#include "services/app_release/app_release.h"

#include "apis/config/config.h"
#include "constants/app_constants.h"
#include "net/http_client.h"
#include "runtime/attempt.h"
#include "utils/log.h"
#include "utils/text.h"

#include <chrono>

namespace vellari {

namespace {

constexpr std::chrono::seconds kReleasesTimeout{60};

Task<std::optional<Json>> fetchReleases(std::string base) {
  HttpClientOptions options;
  options.connectTimeout = kReleasesTimeout;
  options.receiveTimeout = kReleasesTimeout;
  HttpClient client(options);
  HttpRequest request = HttpRequest::make("GET", base + "/api/app/releases");
  // Decoding is left to normalizeAppReleasesResponse; its parse error leaves this coroutine as an
  // exception.
  request.responseType = ResponseType::plain;
  HttpResponse response = co_await client.send(std::move(request));
  co_return normalizeAppReleasesResponse(Json(response.body));
}

}  // namespace

std::optional<std::string> releaseApiBaseUrl(const Json& config) {
  const char* key = currentAppRegion() == AppRegion::cn ? "api_prefix" : "us_api_prefix";
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  std::string base = trimText(it->get<std::string>());
  if (base.empty() || !isHttpUrl(base)) return std::nullopt;
  // back() needs the empty check above. The request path brings its own leading slash.
  if (base.back() == '/') base.pop_back();
  return base;
}

std::optional<Json> normalizeAppReleasesResponse(const Json& body) {
  Json value = body.is_string() ? Json::parse(body.get<std::string>()) : body;
  if (!value.is_object()) return std::nullopt;
  auto data = value.find("data");
  if (data != value.end() && data->is_object()) return Json(*data);
  // Without an inner map the whole object is the result: {"data":[1]} comes back unchanged.
  return value;
}

Task<std::optional<Json>> getAppReleasesService(AppReleasesOptions options) {
  AppConfigOptions configOptions;
  configOptions.forceRefresh = options.forceRefreshConfig;
  configOptions.resolveAssetRefs = false;
  std::optional<Json> config = co_await getAppConfigService(configOptions);
  if (!config) co_return std::nullopt;
  std::optional<std::string> base = releaseApiBaseUrl(*config);
  if (!base) co_return std::nullopt;
  auto fetch = [&] { return fetchReleases(*base); };
  auto releases = co_await attempt(fetch);
  // A reply that decodes to something other than a map also counts as ok: it returns nullopt with
  // no log entry.
  if (releases.ok()) co_return std::move(releases).value();
  loger().error("get app releases from server error", releases.error());
  co_return std::nullopt;
}

}  // namespace vellari
