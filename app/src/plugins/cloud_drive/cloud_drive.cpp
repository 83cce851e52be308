/*
 * Turns a method, an address and a DriveRequest into one checked HTTP exchange, and folder paths
 * into the text that addresses carry. checkedRequest builds the request and hands it to
 * checkedRequestUri, which sends it through the pacer with classify as the reading of a reply;
 * checkReply then returns the final reply or raises. The path helpers are plain text functions
 * built on trimSlashes. normalizePath also needs the base folder, which the constructor trims once
 * so that it can be joined without further checks.
 */
#include "plugins/cloud_drive/cloud_drive.h"

#include "net/http_url.h"
#include "plugins/common/checked_request.h"
#include "plugins/common/provider_http.h"
#include "utils/encoding.h"
#include "utils/number_text.h"
#include "utils/text.h"

#include <stdexcept>

namespace vellari {

ClientConfigError<ConfigStateError> missingDriveConfig(const std::vector<std::string>& keys) {
  static const Json none = Json::object();
  return ClientConfigError<ConfigStateError>(ConfigReader(none, kDriveMissingConfig).missing(keys));
}

PathCloudDriveClient::PathCloudDriveClient(const DriveOptions& options, ReplyRules rules)
    : baseDir_(trimSlashes(options.baseDir.value_or(""))),
      rules_(std::move(rules)),
      httpClient_(makeProviderHttpClient()) {}

ReplyClass PathCloudDriveClient::classify(const HttpResponse& response) const {
  return classifyReply(response, rules_);
}

PathCloudDriveClient::~PathCloudDriveClient() = default;

std::string PathCloudDriveClient::replyText(const Json& reply, const std::string& field) {
  if (!reply.is_object()) return "";
  auto it = reply.find(field);
  if (it == reply.end() || it->is_null()) return "";
  return configValueText(*it);
}

std::optional<std::int64_t> PathCloudDriveClient::parseInteger(std::string_view text) {
  return vellari::parseInteger(text);
}

// White space goes before the slashes and is not trimmed again, so "/ a /" gives " a " with its
// blanks kept. Text of slashes alone gives "".
std::string PathCloudDriveClient::trimSlashes(std::string_view text) {
  std::string_view s = trimWhiteSpace(text);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> PathCloudDriveClient::pathSegments(std::string_view text) {
  const std::string trimmed = trimSlashes(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= because start moves one past the end to finish: "a//b" (size 4) runs with
  // start 0, 2 and 3, pushes "a", skips the empty piece at 2, pushes "b", and stops at start 5.
  // Empty text makes one pass and pushes nothing.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string::npos) end = trimmed.size();
    if (end > start) out.push_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string PathCloudDriveClient::encodeUriComponent(std::string_view text) { return percentEncode(text, "!*'()"); }

std::string PathCloudDriveClient::encodePathSegments(std::string_view path) {
  std::string out;
  for (const auto& segment : pathSegments(path)) {
    if (!out.empty()) out += '/';
    out += encodeUriComponent(segment);
  }
  return out;
}

// Unlike pathSegments, this leaves doubled slashes inside the path, and "." or ".." segments, as
// they are. With the base "notes", "/a/b/" gives "notes/a/b".
std::string PathCloudDriveClient::normalizePath(std::string_view path) const {
  const std::string& base = baseDir_;
  std::string rest = trimSlashes(path);
  if (base.empty()) return rest;
  if (rest.empty()) return base;
  return base + "/" + rest;
}

HttpRequest PathCloudDriveClient::buildRequest(std::string method, std::string address, const DriveRequest& options) {
  if (!urlOrigin(address)) throw std::invalid_argument("Invalid drive address");
  HttpRequest request = HttpRequest::make(std::move(method), std::move(address));
  request.headers = options.headers;
  // When both are given, json wins and body is ignored.
  if (options.json) {
    request.setJson(*options.json);
  } else {
    request.body = options.body;
  }
  request.responseType = options.responseType;
  request.bodyInto = options.bodyInto;
  request.bodySink = options.bodySink;
  if (options.repeatable) markRepeatable(request, *options.repeatable);
  return request;
}

Task<HttpResponse> PathCloudDriveClient::checkedRequestUri(HttpRequest request, std::set<int> allowedStatusCodes) {
  // Copied now because the request is moved into the pacer, while checkReply still needs both
  // afterwards.
  const std::string method = request.method;
  const std::string url = request.url;
  // A local: the operand of a co_await builds no temporary (gcc 12).
  std::function<ReplyClass(const HttpResponse&)> reading = [this](const HttpResponse& reply) { return classify(reply); };
  HttpResponse response = co_await pacedSend(*httpClient_, std::move(request), std::move(reading));
  co_return checkReply(std::move(response), method, url, allowedStatusCodes);
}

Task<HttpResponse> PathCloudDriveClient::checkedRequest(std::string method, std::string address, DriveRequest options) {
  HttpRequest request = buildRequest(std::move(method), std::move(address), options);
  HttpResponse response = co_await checkedRequestUri(std::move(request), std::move(options.allowedStatusCodes));
  co_return response;
}

}  // namespace vellari
