// What the clients of the drives that address files by path share:
// configuration under alias keys, path normalisation, and requests checked
// against the statuses a caller allows.
#pragma once

#include "net/http_client.h"
#include "plugins/common/client_config.h"
#include "plugins/common/config_table.h"
#include "plugins/common/pacer.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// One request of a drive client, besides its method and address. A JSON
// body goes as JSON ("content-type" "application/json" unless the headers
// set one); otherwise `body` is sent as it is (bytes, a file streamed, a
// multipart form).
struct DriveRequest {
  HttpHeaders headers;
  HttpBody body;
  std::optional<Json> json;
  ResponseType responseType = ResponseType::json;
  // Statuses of 400 or more that come back as a reply instead of failing.
  std::set<int> allowedStatusCodes;
  // Where a 2xx reply's body goes instead of the response (HttpRequest::bodyInto).
  std::shared_ptr<Bytes> bodyInto;
  // Where a 2xx reply's body goes while it arrives (HttpRequest::bodySink).
  std::shared_ptr<ByteSink> bodySink;
  // Whether the request may be sent again after a retryable reply or a
  // broken transfer; unset: by its method (isRepeatable).
  std::optional<bool> repeatable;
};

// The message of a drive's missing required key; "{keys}" becomes the
// aliases joined by "/".
inline constexpr const char* kDriveMissingConfig = "Missing config: {keys}";

// The ConfigStateError of a drive configuration that gives none of `keys`,
// marked as the client's configuration failure.
ClientConfigError<ConfigStateError> missingDriveConfig(const std::vector<std::string>& keys);

// What every path drive reads from its configuration.
struct DriveOptions {
  // The folder the drive's paths lie under (baseDir, rootPath); none: the
  // drive's own root.
  std::optional<std::string> baseDir;
};

// The options of `table` read from a drive's configuration; a missing
// required key raises missingDriveConfig of its aliases.
template <class Options>
Options readDriveOptions(const Json& config, const ConfigTable<Options>& table) {
  return readClientOptions([&] { return readConfigOptions(config, table, kDriveMissingConfig); });
}

// The base of the drive clients (see DriveClient for loop, lifetime and
// failures). Each drive reads its configuration once, through its table of
// keys, into its options when the client is built: a configuration without a
// required key fails there, before any request, with ConfigStateError
// "Missing config: " and the aliases joined by "/" (a ClientConfigFailure).
// Building the client is the first step of every channel operation, so that
// operation fails with it, under its own name.
//
// Redirects: GET and HEAD follow 301, 302, 303, 307 and 308 (a download link
// on another host is fetched, and the reply of the last hop is the
// download); Authorization, Cookie and Host stay behind once a redirect
// leaves the request's origin. Other methods get the 3xx reply itself.
class PathCloudDriveClient : public DriveClient {
 public:
  ~PathCloudDriveClient() override;

  HttpClient& httpClient() { return *httpClient_; }

  // A reply field's text form (as configuration values are read); "" when
  // the reply is no map or the field is absent or null.
  static std::string replyText(const Json& reply, const std::string& field);
  // The decimal integer of `text` (white space trimmed, one leading "+"
  // allowed), or nullopt when it is none.
  static std::optional<std::int64_t> parseInteger(std::string_view text);

  // White space trimmed, then every leading and trailing "/" removed.
  static std::string trimSlashes(std::string_view text);
  // The non-empty "/"-separated segments of trimSlashes(text).
  static std::vector<std::string> pathSegments(std::string_view text);
  // Percent-encoding of a URI component: UTF-8 bytes other than A-Z, a-z,
  // 0-9 and - _ . ! ~ * ' ( ) as upper-case %XX (a blank gives %20, "/"
  // gives %2F).
  static std::string encodeUriComponent(std::string_view text);
  // Each segment of pathSegments(path) encoded as a URI component, joined by
  // "/" (never an encoded slash).
  static std::string encodePathSegments(std::string_view path);
  // `path` placed under the base folder (DriveOptions::baseDir): both
  // through trimSlashes, then the path alone when there is no base, the base
  // alone for an empty path, else base + "/" + path.
  std::string normalizePath(std::string_view path) const;

  // What a reply of this drive means: the drive's rules first, then the
  // common reading (classifyReply). Every decision on a reply (missing,
  // retry) is taken here.
  ReplyClass classify(const HttpResponse& response) const;

  // Sends `request` accepting every status; a request that is safe to repeat
  // is tried again when classify() calls its reply retryable or the transfer
  // broke on the way (pacedSend). A reply without a status counts
  // as 500; a status of 400 or more that is not allowed raises the HTTP
  // client's HttpError (kind status) carrying the reply; every other reply
  // (a 3xx of a method that follows no redirects included) is returned.
  Task<HttpResponse> checkedRequestUri(HttpRequest request, std::set<int> allowedStatusCodes = {});
  // The same for a request built from `method`, the address text and
  // `options`. An address that is not http(s) raises std::invalid_argument
  // (without the address in the message).
  Task<HttpResponse> checkedRequest(std::string method, std::string address, DriveRequest options = {});

  // The HttpRequest for `method`, `address` and `options` (the allowed
  // statuses stay with the caller; `repeatable` goes with the request).
  static HttpRequest buildRequest(std::string method, std::string address, const DriveRequest& options);

 protected:
  // `rules`: the drive's exceptions to the common reading of a reply.
  explicit PathCloudDriveClient(const DriveOptions& options, ReplyRules rules = {});

 private:
  // The base folder through trimSlashes.
  std::string baseDir_;
  ReplyRules rules_;
  std::unique_ptr<HttpClient> httpClient_;
};

}  // namespace vellari
