// The values that travel through the HTTP client: header lists, request
// bodies, requests, replies and the cancellation handle. Plain data; nothing
// here talks to the network.
#pragma once

#include "net/upload_source.h"
#include "utils/byte_sink.h"
#include "utils/bytes.h"
#include "utils/json_types.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellari {

// An ordered list of header fields. Names compare case-insensitively and keep
// the spelling they were added with; a name may occur more than once.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name by one field at the place of the first
  // (or at the end when there was none).
  void set(std::string name, std::string value);
  // Removes every field of this name. It is not an error if there was none.
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The first value of the name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> getAll(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// True when the two names are equal ignoring ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b);

// A file streamed as a request body: `length` bytes of the source from
// `offset`, or the rest of it when `length` is nullopt. The source is read
// (and masked, where it has a mask) piece by piece while it is sent, and
// never held in memory.
struct FileBody {
  UploadSource source;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length = std::nullopt;
};

// One part of a multipart/form-data body: a text field, or a file part whose
// content comes from `source` (streamed) or from `value`.
struct MultipartPart {
  std::string name;
  std::string value;                        // text field, or file content when no source
  std::optional<UploadSource> source;
  std::optional<std::string> filename;      // set for file parts
  // The part's Content-Type; unset gives none for text fields and
  // "application/octet-stream" for file parts.
  std::optional<std::string> contentType;
  bool isFile() const { return source.has_value() || filename.has_value(); }
};

struct MultipartBody {
  std::vector<MultipartPart> parts;
  MultipartBody& field(std::string name, std::string value);
  MultipartBody& fileFromPath(std::string name, UploadSource source,
                              std::optional<std::string> filename = std::nullopt,
                              std::optional<std::string> contentType = std::nullopt);
  MultipartBody& fileFromBytes(std::string name, std::string bytes, std::string filename,
                               std::optional<std::string> contentType = std::nullopt);
};

// Bytes are shared so that copies of a request (interceptors resend them) do
// not copy the payload.
using BytesBody = std::shared_ptr<const std::string>;
using HttpBody = std::variant<std::monostate, BytesBody, FileBody, MultipartBody>;

// How the reply body is handed over. With `json` the body is decoded into
// `HttpResponse::data` (see there); the others leave `data` empty.
enum class ResponseType { json, plain, bytes };

// Called on the app loop while a transfer runs, with the bytes sent and
// received so far and the totals when known (else 0). It must not start or
// cancel requests itself.
using HttpProgress =
    std::function<void(std::int64_t sent, std::int64_t sendTotal, std::int64_t received,
                       std::int64_t receiveTotal)>;

// Cancels the requests that carry it. Copies share one state; `cancel` may be
// called from any thread and more than once. A request that starts after the
// cancellation fails at once.
class HttpCancelToken {
 public:
  HttpCancelToken();
  void cancel();
  bool cancelled() const;

  // Internal: the client registers its running transfers here.
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Which statuses a request accepts; others fail with HttpErrorKind::status.
using StatusCheck = std::function<bool(int status)>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute http(s) address, or a path relative to the client's base address.
  std::string url;
  // Sent exactly as given, in this order, and nothing else but what the
  // transport itself must send (Host, Content-Length or Transfer-Encoding,
  // and the multipart Content-Type with its boundary).
  HttpHeaders headers;
  // Appended to the address percent-encoded (RFC 3986, blank as %20).
  std::vector<std::pair<std::string, std::string>> query;
  HttpBody body;
  ResponseType responseType = ResponseType::json;
  // When set, an accepted reply's body is written to this file (through a
  // temporary file beside it, renamed at the end) instead of into memory.
  std::optional<std::filesystem::path> saveTo;
  // When set, the body of a 2xx reply (the last hop of a redirect chain) is
  // written into this buffer, which is emptied first and reserved to the
  // announced Content-Length, instead of into HttpResponse::body: a caller
  // that wants bytes gets them without a second copy of the body. Other
  // replies keep their body in HttpResponse::body.
  std::shared_ptr<Bytes> bodyInto;
  // When set, the body of a 2xx reply (the last hop of a redirect chain) is
  // handed to this sink while it arrives and never held by the client: the
  // sink is restarted before the body's first byte, so a request sent again
  // (by an interceptor or the retry helper) begins it anew. Other replies
  // keep their body in HttpResponse::body. A sink that refuses a piece (or
  // throws) ends the transfer with HttpError (other). Wins over bodyInto.
  std::shared_ptr<ByteSink> bodySink;

  // Unset values come from the client's options; zero means no limit.
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Longest silence while waiting for or receiving the reply.
  std::optional<std::chrono::milliseconds> receiveTimeout;
  // Longest time for the whole transfer.
  std::optional<std::chrono::milliseconds> totalTimeout;
  StatusCheck validateStatus;  // unset: the client's (2xx by default)

  // Redirects are followed for GET and HEAD only; never for other methods.
  bool followRedirects = true;
  int maxRedirects = 5;

  // Free-form options for interceptors; the transport ignores them.
  Json extra = Json::object();
  HttpProgress onProgress;
  std::optional<HttpCancelToken> cancelToken;

  static HttpRequest make(std::string method, std::string url);

  HttpRequest& addQuery(std::string name, std::string value);
  HttpRequest& setBytes(std::string bytes);
  // Sets the body and, unless one is set, Content-Type "application/json".
  HttpRequest& setJson(const Json& value);
  // Sets the body form-encoded and, unless one is set, Content-Type
  // "application/x-www-form-urlencoded".
  HttpRequest& setForm(const std::vector<std::pair<std::string, std::string>>& fields);
  HttpRequest& setFile(FileBody file);
  HttpRequest& setMultipart(MultipartBody multipart);
  HttpRequest& acceptAnyStatus();

  // The extra option `key` as a boolean; absent or not a boolean is false.
  bool flag(std::string_view key) const;
};

struct HttpResponse {
  int statusCode = 0;
  std::string statusMessage;
  HttpHeaders headers;
  // The body as received (empty when it went to `savedTo`).
  std::string body;
  // With ResponseType::json: the decoded body; null for a blank body; the
  // body as a JSON text when it is not JSON. Interceptors may replace it.
  std::optional<Json> data;
  // The address that produced this reply, after redirects.
  std::string url;
  int redirectCount = 0;
  std::optional<std::filesystem::path> savedTo;

  // `data` when set, else the body decoded as JSON (null for a blank body).
  // Throws nlohmann::json::parse_error for a body that is not JSON.
  Json json() const;
  // The body as text (bytes unchanged).
  const std::string& text() const { return body; }
};

}  // namespace vellari
