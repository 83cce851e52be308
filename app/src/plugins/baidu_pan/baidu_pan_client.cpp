/*
 * Reads, writes and deletes files inside one app folder of a Baidu Pan account. remotePath puts
 * each path under that folder, tokenRequest adds the access token, and ensureBaiduSuccess turns an
 * error number in a reply body into an HttpError. A download finds the file's id by listing its
 * folder, asks for a download link and then fetches that link. An upload makes the parent folders,
 * announces size and part digests with precreate, sends the parts under the returned upload id and
 * joins them with createFile.
 */
#include "plugins/baidu_pan/baidu_pan_client.h"

#include "apis/api/api.h"
#include "plugins/cloud_drive/drive_requests.h"
#include "plugins/common/checked_request.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "utils/digest.h"
#include "utils/encoding.h"

namespace vellari {

namespace {

constexpr const char* kFilePath = "/rest/2.0/xpan/file";
constexpr const char* kMultimediaPath = "/rest/2.0/xpan/multimedia";
constexpr const char* kSuperfilePath = "/rest/2.0/pcs/superfile2";
constexpr const char* kRefreshPath = "/api/oauth/baidu-pan/refresh";
// The download host serves only requests that name the service's own web
// domain as their user agent.
constexpr const char* kDownloadUserAgent = "pan.baidu.com";

std::string md5Hex(std::string_view bytes) { return hexEncode(digest::md5(bytes)); }

std::string jsonList(const std::vector<std::string>& items) { return Json(items).dump(); }

// The reply as JSON: what the HTTP client decoded, else the body (a body
// that is not JSON counts as no map).
Json replyJson(const HttpResponse& reply) {
  if (reply.data) return *reply.data;
  try {
    return reply.json();
  } catch (const Json::exception&) {
    // Null is not a map, and the callers in this file test is_object() before they look inside.
    return Json();
  }
}

// The result is a number whether the reply held 123 or the text "123", so download writes the id
// into its JSON list as [123]. Text that is no integer gives nothing, which download treats as a
// missing file.
std::optional<Json> parseFsId(const Json& value) {
  if (value.is_number()) return value;
  auto id = PathCloudDriveClient::parseInteger(value.is_null() ? "" : configValueText(value));
  if (!id) return std::nullopt;
  return Json(*id);
}

}  // namespace

const ConfigTable<BaiduPanOptions>& baiduPanConfigKeys() {
  // The table is built on the first call and shared from then on: the rows common to the OAuth
  // drives, then the one setting that only this client adds.
  static const ConfigTable<BaiduPanOptions> table = [] {
    ConfigTable<BaiduPanOptions> rows = oauthDriveConfigKeys<BaiduPanOptions>(baiduPanOAuthProfile());
    rows.push_back({{"appName", "appFolderName"}, &BaiduPanOptions::appName});
    return rows;
  }();
  return table;
}

BaiduPanClient::BaiduPanClient(const Json& config, BaiduPanHosts hosts)
    : BaiduPanClient(readDriveOptions(config, baiduPanConfigKeys()), std::move(hosts)) {}

// The options go to the base without a move, because appFolder_ still reads appName after the base
// is built. With no appName the folder is "/apps/vellari"; the name "/Notes/" gives "/apps/Notes".
BaiduPanClient::BaiduPanClient(BaiduPanOptions options, BaiduPanHosts hosts)
    : OAuthDriveClient(options, baiduPanOAuthProfile()),
      hosts_(std::move(hosts)),
      appFolder_("/apps/" + trimSlashes(options.appName.value_or("vellari"))) {}

// Under the default folder, "a/b.txt" becomes "/apps/vellari/a/b.txt". An empty path gives the app
// folder itself, which is why delObject tests for that case before it calls this.
std::string BaiduPanClient::remotePath(std::string_view path) const {
  std::string remote = appFolder_;
  const std::string normalized = normalizePath(path);
  if (!normalized.empty()) remote += "/" + normalized;
  return remote;
}

// "/apps/vellari/a.txt" gives "/apps/vellari"; a path of one segment or none gives "/".
std::string BaiduPanClient::dirname(std::string_view remote) {
  auto segments = pathSegments(remote);
  if (segments.size() < 2) return "/";
  std::string out;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) out += "/" + segments[i];
  return out;
}

std::string BaiduPanClient::basename(std::string_view remote) {
  auto segments = pathSegments(remote);
  return segments.empty() ? std::string() : segments.back();
}

// Takes the link's own access_token out, because download passes the result to tokenRequest, which
// appends the current one. The other parameters keep their text and order:
// "f?a=1&access_token=x&b=2" gives "f?a=1&b=2", and "f?access_token=x" gives "f" without the "?".
std::string BaiduPanClient::downloadAddress(std::string_view dlink) {
  const std::size_t mark = dlink.find('?');
  if (mark == std::string_view::npos) return std::string(dlink);
  std::string out(dlink.substr(0, mark));
  std::string_view query = dlink.substr(mark + 1);
  std::string kept;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // A pair without "=" counts as a name in full, since substr with npos runs to the end.
    const std::string_view name = pair.substr(0, pair.find('='));
    if (!pair.empty() && name != "access_token") {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    // This ends the loop at the last pair. Without it npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

// Goes through getApi() and not through tokenRequest, which would first ask for an access token,
// the very thing being renewed. A reply that holds no JSON map comes back as an empty object, so
// the caller finds missing fields and not another type.
Task<Json> BaiduPanClient::requestTokenRefresh(std::string refreshToken) {
  auto api = co_await getApi();
  HttpRequest request = HttpRequest::make("POST", kRefreshPath);
  request.setJson(Json{{"refresh_token", std::move(refreshToken)}});
  HttpResponse response = co_await api->send(std::move(request));
  Json data = response.data.value_or(Json());
  co_return data.is_object() ? data : Json::object();
}

// A reply can carry an error in its body under a successful HTTP status, so the calls to the file
// interface run this after the status check. A body that is no map, or has no errno, passes, as
// does the number 0; a null errno is refused.
void BaiduPanClient::ensureBaiduSuccess(const HttpRequest& request, const HttpResponse& reply, bool ignoreExists,
                                        bool ignoreNotFound) {
  const Json data = replyJson(reply);
  if (!data.is_object()) return;
  auto errnoValue = data.find("errno");
  if (errnoValue == data.end()) return;
  if (errnoValue->is_number() && *errnoValue == 0) return;
  const std::string code = errnoValue->is_null() ? "null" : configValueText(*errnoValue);
  // The codes are compared as text, so a number and a string of the same digits match alike.
  if (ignoreExists && (code == "-8" || code == "31061")) return;
  if (ignoreNotFound && (code == "-9" || code == "31066")) return;
  HttpResponse refused = reply;
  // The thrown copy carries status 400 in place of the status received, so a handler that goes by
  // the status sees a refusal. The rest of the reply stays as it came.
  refused.statusCode = 400;
  throw HttpError(HttpErrorKind::status, request.method, reply.url.empty() ? request.url : reply.url, {},
                  std::move(refused));
}

Task<HttpRequest> BaiduPanClient::tokenRequest(std::string method, std::string address, Query query) {
  std::string token = co_await getAccessToken();
  HttpRequest request = HttpRequest::make(std::move(method), std::move(address));
  request.query = std::move(query);
  request.query.emplace_back("access_token", std::move(token));
  // This suits the calls that answer in JSON; download overwrites it when it fetches the content.
  request.responseType = ResponseType::json;
  co_return request;
}

Task<Json> BaiduPanClient::formPost(Query query, Fields fields, bool ignoreExists) {
  HttpRequest request = co_await tokenRequest("POST", hosts_.api + kFilePath, std::move(query));
  MultipartBody form;
  for (auto& [name, value] : fields) form.field(std::move(name), std::move(value));
  request.setMultipart(std::move(form));
  // The send takes its request by move, while ensureBaiduSuccess still needs the method and
  // address for its error, so a copy is sent. The other calls below do the same.
  HttpRequest sent = request;
  HttpResponse response = co_await checkedRequestUri(std::move(sent));
  ensureBaiduSuccess(request, response, ignoreExists);
  Json data = replyJson(response);
  co_return data.is_object() ? data : Json::object();
}

// Lists the parent folder and looks for an entry whose name equals the last segment exactly:
// "a/b.txt" lists "/apps/vellari/a" under the default folder and looks for "b.txt". A missing
// folder, a reply without a list and a list without the name all give nothing.
Task<std::optional<Json>> BaiduPanClient::resolveFsId(const std::string& path) {
  const std::string remote = remotePath(path);
  Query query = {{"method", "list"}, {"dir", dirname(remote)}};
  HttpRequest request = co_await tokenRequest("GET", hosts_.api + kFilePath, std::move(query));
  HttpRequest sent = request;
  // With 404 allowed, a missing folder comes back as a reply that classify can judge, and not as
  // an exception.
  std::set<int> allowed = {404};
  HttpResponse response = co_await checkedRequestUri(std::move(sent), std::move(allowed));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  // A not-found errno does not throw either; if that reply has no list, the check below answers
  // that there is no file.
  ensureBaiduSuccess(request, response, false, true);
  const Json data = replyJson(response);
  const Json list = data.is_object() ? data.value("list", Json()) : Json();
  if (!list.is_array()) co_return std::nullopt;
  const std::string name = basename(remote);
  for (const auto& entry : list) {
    if (!entry.is_object() || replyText(entry, "server_filename") != name) continue;
    co_return parseFsId(entry.value("fs_id", Json()));
  }
  co_return std::nullopt;
}

Task<std::optional<HttpResponse>> BaiduPanClient::download(const std::string& path, ResponseType responseType,
                                                         const std::string& range, std::shared_ptr<ByteSink> sink) {
  std::optional<Json> fsId = co_await resolveFsId(path);
  if (!fsId) co_return std::nullopt;
  Query query = {{"method", "filemetas"}, {"fsids", Json::array({*fsId}).dump()}, {"dlink", "1"}};
  HttpRequest metas = co_await tokenRequest("GET", hosts_.api + kMultimediaPath, std::move(query));
  HttpRequest sent = metas;
  HttpResponse reply = co_await checkedRequestUri(std::move(sent));
  ensureBaiduSuccess(metas, reply);
  const Json data = replyJson(reply);
  const Json list = data.is_object() ? data.value("list", Json()) : Json();
  if (!list.is_array() || list.empty() || !list[0].is_object()) co_return std::nullopt;
  const std::string dlink = replyText(list[0], "dlink");
  if (dlink.empty()) co_return std::nullopt;
  // The link already holds its other parameters, so the query passed in is empty and only the
  // token is added.
  HttpRequest download = co_await tokenRequest("GET", downloadAddress(dlink), Query());
  download.headers.set("user-agent", kDownloadUserAgent);
  std::set<int> allowed;
  if (!range.empty()) {
    download.headers.set("range", range);
    // With a range, 416 comes back as a reply for downloadedRange to judge; for a whole file it
    // stays an error.
    allowed.insert(416);
  }
  download.responseType = responseType;
  download.bodySink = std::move(sink);
  // The method and address are copied now because the request is moved into the send, and
  // ensureNotRedirect needs both afterwards.
  const std::string method = download.method;
  const std::string address = download.url;
  HttpResponse content = co_await checkedRequestUri(std::move(download), std::move(allowed));
  ensureNotRedirect(content, method, address);
  co_return content;
}

Task<std::optional<Bytes>> BaiduPanClient::getObject(std::string path, std::optional<ChannelResponseType> responseType) {
  const ResponseType type = downloadType(responseType);
  const std::string whole;
  std::optional<HttpResponse> reply = co_await download(path, type, whole);
  co_return downloadedBody(std::move(reply));
}

Task<bool> BaiduPanClient::getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) {
  const std::string whole;
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, whole, sink);
  // download received its own copy of the shared pointer, so the sink is still held here when the
  // reply is judged.
  co_return streamedReply(reply, *sink);
}

Task<std::optional<Bytes>> BaiduPanClient::getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  // An HTTP byte range names its first and last byte (offset 10 and length 5 is 10-14), so it
  // cannot express zero bytes; the empty answer is given without a request.
  if (length == 0) co_return Bytes();
  const std::string range = byteRangeHeader(offset, length);
  std::optional<HttpResponse> reply = co_await download(path, ResponseType::bytes, range);
  co_return downloadedRange(std::move(reply), offset, length);
}

// Creates the folders between the app folder and the file, outermost first.
// "/apps/vellari/a/b/c.txt" has five segments, so the loop creates "/apps/vellari/a" and then
// "/apps/vellari/a/b". A path of three segments or fewer lies directly in the app folder and needs
// no request.
Task<void> BaiduPanClient::ensureParentDirs(const std::string& remote) {
  auto segments = pathSegments(remote);
  if (segments.size() <= 3) co_return;
  std::string folder = "/" + segments[0] + "/" + segments[1];
  for (std::size_t i = 2; i + 1 < segments.size(); ++i) {
    folder += "/" + segments[i];
    Query query = {{"method", "create"}};
    Fields fields = {{"path", folder}, {"isdir", "1"}, {"rtype", "1"}};
    // The last argument lets an "already exists" answer pass, so folders left by earlier uploads
    // are no error.
    co_await formPost(std::move(query), std::move(fields), true);
  }
}

Task<std::string> BaiduPanClient::precreate(const std::string& remote, std::uint64_t size,
                                            const std::string& blockList) {
  Query query = {{"method", "precreate"}};
  Fields fields = {{"path", remote},       {"size", std::to_string(size)}, {"isdir", "0"},
                   {"autoinit", "1"},      {"rtype", "3"},                 {"block_list", blockList}};
  Json reply = co_await formPost(std::move(query), std::move(fields));
  std::string uploadId = replyText(reply, "uploadid");
  // The later steps name their upload by this id, so an empty one stops the upload before any
  // bytes are sent.
  if (uploadId.empty()) throw std::runtime_error("Bad state: Baidu Pan upload id is empty.");
  co_return uploadId;
}

// partseq counts from 0 and must match the place of the part's digest in the block list given to
// precreate.
Task<void> BaiduPanClient::uploadPart(const std::string& remote, const std::string& uploadId, int partseq,
                                      std::string bytes) {
  Query query = {{"method", "upload"},
                 {"type", "tmpfile"},
                 {"path", remote},
                 {"uploadid", uploadId},
                 {"partseq", std::to_string(partseq)}};
  // Part bytes go to the upload host, while the precreate and create calls around them go to the
  // API host.
  HttpRequest request = co_await tokenRequest("POST", hosts_.upload + kSuperfilePath, std::move(query));
  MultipartBody form;
  form.fileFromBytes("file", std::move(bytes), basename(remote));
  request.setMultipart(std::move(form));
  HttpRequest sent = request;
  HttpResponse response = co_await checkedRequestUri(std::move(sent));
  ensureBaiduSuccess(request, response);
}

// Joins the uploaded parts into the file, so it must come after the last of them. The size and
// block list have to be the ones given to precreate; both upload methods pass the same variables
// to the two calls.
Task<void> BaiduPanClient::createFile(const std::string& remote, std::uint64_t size, const std::string& uploadId,
                                      const std::string& blockList) {
  Query query = {{"method", "create"}};
  Fields fields = {{"path", remote}, {"size", std::to_string(size)}, {"isdir", "0"},
                   {"rtype", "3"},   {"uploadid", uploadId},          {"block_list", blockList}};
  co_await formPost(std::move(query), std::move(fields));
}

Task<void> BaiduPanClient::putObject(std::string path, Bytes content) {
  std::string bytes = textOfBytes(content);
  const std::string remote = remotePath(path);
  co_await ensureParentDirs(remote);
  // The content goes up as a single part, so the list has one digest. Digest and size are both
  // taken here, before the bytes are moved into uploadPart.
  const std::string blockList = jsonList({md5Hex(bytes)});
  const std::uint64_t size = bytes.size();
  std::string uploadId = co_await precreate(remote, size, blockList);
  co_await uploadPart(remote, uploadId, 0, std::move(bytes));
  co_await createFile(remote, size, uploadId, blockList);
}

Task<void> BaiduPanClient::putFile(UploadSource localFile, std::string path) {
  const std::uint64_t size = localFileSize(localFile);
  // An empty file has no chunk; it goes up as one empty part, as empty bytes
  // do (a precreate without a digest creates nothing).
  if (size == 0) {
    Bytes none;
    co_await putObject(std::move(path), std::move(none));
    co_return;
  }
  const std::string remote = remotePath(path);
  co_await ensureParentDirs(remote);
  std::vector<std::string> digests;
  auto collect = [&digests](std::uint64_t, int, std::string bytes) -> Task<void> {
    digests.push_back(md5Hex(bytes));
    co_return;
  };
  // The file is read twice, because precreate needs every digest before the first part may be
  // sent. Both passes must cut the file alike, so a chunk size given to one must also be given to
  // the other, and the file must not change in between. A file of two and a half chunks gives
  // three digests and then the parts 0, 1 and 2.
  co_await forEachFileChunk(localFile, collect);
  const std::string blockList = jsonList(digests);
  std::string uploadId = co_await precreate(remote, size, blockList);
  auto upload = [this, &remote, &uploadId](std::uint64_t, int part, std::string bytes) -> Task<void> {
    // Chunks are numbered from 1 and partseq from 0, hence the subtraction. The captured
    // references stay valid because this coroutine waits for the whole pass.
    co_await uploadPart(remote, uploadId, part - 1, std::move(bytes));
  };
  co_await forEachFileChunk(localFile, upload);
  co_await createFile(remote, size, uploadId, blockList);
}

Task<void> BaiduPanClient::delObject(std::string path) {
  // The app folder holds everything of the app, other accounts included.
  if (normalizePath(path).empty()) throw std::invalid_argument("The app folder itself is never deleted");
  Query query = {{"method", "filemanager"}, {"opera", "delete"}};
  HttpRequest request = co_await tokenRequest("POST", hosts_.api + kFilePath, std::move(query));
  MultipartBody form;
  form.field("async", "0");
  // The service takes a JSON list of paths here, even for a single one.
  form.field("filelist", jsonList({remotePath(path)}));
  request.setMultipart(std::move(form));
  HttpRequest sent = request;
  HttpResponse response = co_await checkedRequestUri(std::move(sent));
  // A not-found errno passes, so deleting a path that is already gone counts as done.
  ensureBaiduSuccess(request, response, false, true);
}

// A folder is deleted by the same call as a file, and going through delObject keeps its refusal to
// delete the app folder in force here too.
Task<void> BaiduPanClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari
