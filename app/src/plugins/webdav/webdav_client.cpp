#include "plugins/webdav/webdav_client.h"

#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "utils/encoding.h"
#include "utils/text.h"

namespace vellari {

WebDAVClient::WebDAVClient(Json config, std::optional<std::string> presetAddress)
    : PathCloudDriveClient(std::move(config)), presetAddress_(std::move(presetAddress)) {}

std::optional<std::string> WebDAVClient::presetEndpoint() const {
  if (presetAddress_) return presetAddress_;
  auto preset = readOptionalString({"preset", "provider"});
  if (!preset) return std::nullopt;
  return webDavPresetAddress(*preset);
}

std::string WebDAVClient::endpoint() const {
  const std::vector<std::string> keys = {"endpoint", "baseUrl", "url"};
  std::optional<std::string> base = readOptionalString(keys);
  if (!base) base = presetEndpoint();
  if (!base) base = readRequiredString(keys);  // raises "Missing config: endpoint/baseUrl/url"
  if (!base->empty() && base->back() == '/') base->pop_back();
  return *base;
}

HttpHeaders WebDAVClient::authHeaders() const {
  HttpHeaders headers;
  if (auto token = readOptionalString({"accessToken", "bearerToken", "token"})) {
    headers.add("authorization", "Bearer " + *token);
    return headers;
  }
  auto user = readOptionalString({"username", "user"});
  auto password = readOptionalString({"password", "appPassword"});
  if (user && password) headers.add("authorization", "Basic " + base64Encode(*user + ":" + *password));
  return headers;
}

std::string WebDAVClient::buildUri(std::string_view path, bool alreadyNormalized) const {
  const std::string normalized = alreadyNormalized ? trimSlashes(path) : normalizePath(path);
  return endpoint() + "/" + encodePathSegments(normalized);
}

DriveRequest WebDAVClient::request(ResponseType responseType) const {
  DriveRequest r;
  r.headers = authHeaders();
  r.responseType = responseType;
  return r;
}

Task<void> WebDAVClient::ensureParentDirs(const std::string& path) {
  const std::vector<std::string> segments = pathSegments(normalizePath(path));
  std::string folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!folder.empty()) folder += '/';
    folder += segments[i];
    DriveRequest mkcol = request(ResponseType::plain);
    mkcol.allowedStatusCodes = {405};
    co_await checkedRequest("MKCOL", endpoint() + "/" + encodePathSegments(folder), std::move(mkcol));
  }
}

Task<std::optional<std::string>> WebDAVClient::getObject(std::string path,
                                                         std::optional<ChannelResponseType> responseType) {
  const bool bytes = responseType == ChannelResponseType::bytes;
  DriveRequest get = request(bytes ? ResponseType::bytes : ResponseType::plain);
  get.allowedStatusCodes = {404};
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return std::move(response.body);
}

Task<std::optional<Bytes>> WebDAVClient::getObjectBytes(std::string path, ChannelResponseType) {
  DriveRequest get = request(ResponseType::bytes);
  get.allowedStatusCodes = {404};
  auto content = std::make_shared<Bytes>();
  get.bodyInto = content;
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  // Only a 2xx body goes to the buffer; any other reply let through keeps
  // its body in the response, as getObject hands it on.
  if (response.statusCode < 200 || response.statusCode >= 300)
    co_return Bytes(response.body.begin(), response.body.end());
  co_return std::move(*content);
}

Task<bool> WebDAVClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  DriveRequest get = request(ResponseType::bytes);
  get.allowedStatusCodes = {404};
  get.bodySink = sink;
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return false;
  // Only a 2xx body streams; any other reply let through is the file as
  // getObject hands it on.
  if (response.statusCode < 200 || response.statusCode >= 300) feedWholeBody(*sink, response.body);
  co_return true;
}

Task<std::optional<std::string>> WebDAVClient::getObjectRange(std::string path, std::uint64_t offset,
                                                               std::uint64_t length) {
  if (length == 0) co_return std::string();
  DriveRequest get = request(ResponseType::bytes);
  get.headers.add("range", byteRangeHeader(offset, length));
  get.allowedStatusCodes = {404, 416};
  HttpResponse response = co_await checkedRequest("GET", buildUri(path), std::move(get));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return rangeOfReply(response.statusCode, std::move(response.body), offset, length);
}

Task<void> WebDAVClient::putObject(std::string bytes, std::string path) {
  co_await ensureParentDirs(path);
  DriveRequest put = request(ResponseType::plain);
  put.headers.add("content-type", "application/octet-stream");
  put.body = std::make_shared<const std::string>(std::move(bytes));
  co_await checkedRequest("PUT", buildUri(path), std::move(put));
}

Task<void> WebDAVClient::putFile(std::string localFile, std::string path) {
  co_await ensureParentDirs(path);
  const std::uint64_t length = localFileSize(localFile);
  DriveRequest put = request(ResponseType::plain);
  put.headers.add("content-type", "application/octet-stream");
  put.headers.add("content-length", std::to_string(length));
  put.body = FileBody{localFile, 0, length};
  co_await checkedRequest("PUT", buildUri(path), std::move(put));
}

Task<void> WebDAVClient::delObject(std::string path) {
  DriveRequest del = request(ResponseType::plain);
  del.allowedStatusCodes = {404};
  co_await checkedRequest("DELETE", buildUri(path), std::move(del));
}

Task<void> WebDAVClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
