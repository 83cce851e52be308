/*
 * Each client method trims the key, passes it through admit and then works on a map in the shared
 * store, so clients built on one store see each other's writes. admit logs the request before it
 * may throw, so refused requests are in the log too. FakeObjectStoreClient runs its listings
 * through real XML parsing, and its putFile reads the file first because the logged line holds the
 * part count.
 */
#include "support/channels/fake_storage_clients.h"

#include "net/http_error.h"
#include "utils/file.h"
#include "utils/utils.h"

#include <fstream>
#include <stdexcept>

namespace vellari::test {

namespace {

// The maps are keyed without the slash, so a lookup with it would miss. Only one is removed:
// "/a/b" becomes "a/b", but "//a" becomes "/a".
std::string withoutLeadingSlash(std::string key) {
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  return key;
}

// A key "a&b" is listed as "a&amp;b", and decodeXmlText in listDir has to turn it back.
std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A refusal as the HTTP client raises it: the request address carries the
// credentials in its query, the reply names the request.
[[noreturn]] void refuse(int status, const std::string& method, const std::string& key, const std::string& secret) {
  HttpResponse response;
  response.statusCode = status;
  response.headers.add("x-amz-request-id", "R1");
  response.body = "<Error><Code>Refused</Code><Message>status " + std::to_string(status) + "</Message></Error>";
  throw HttpError(HttpErrorKind::status, method,
                  "https://store.example.com/" + key + "?X-Amz-Credential=" + secret + "&X-Amz-Signature=" + secret,
                  {}, std::move(response));
}

// A config that is no object, or a missing or non-text entry, gives an empty text, so admit
// compares that instead of failing with a JSON error.
std::string configText(const Json& config, const char* name) {
  auto it = config.is_object() ? config.find(name) : config.end();
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The added "/" keeps siblings out: for dir "a", both "a" and "a/b" match, but "ab" does not.
bool inDir(const std::string& key, const std::string& dir) { return key == dir || key.rfind(dir + "/", 0) == 0; }

}  // namespace

void FakeObjectStore::admit(const std::string& method, const std::string& key, const Json& config) {
  requests.push_back(method + " " + key);
  if (refuse_) {
    int status = *refuse_;
    // Cleared before the throw, because nothing after refuse runs and each later request would be
    // refused as well.
    refuse_.reset();
    refuse(status, method, key, secret);
  }
  // The request is already logged, so the size is its number, counted from 1, and the initial 0
  // never matches. After 3 requests, refuseAfter(2, 500) stores 6: requests 4 and 5 pass this line
  // and 6 is refused.
  if (refuseAt_ == requests.size()) refuse(refuseAtStatus_, method, key, secret);
  if (configText(config, "accessKeySecret") != secret) refuse(403, method, key, configText(config, "accessKeySecret"));
}

std::vector<std::string> FakeObjectStore::secrets() const { return {secret}; }

Task<std::vector<ListedObject>> FakeObjectStoreClient::listDir(std::string prefix) {
  prefix = withoutLeadingSlash(prefix);
  std::vector<ListedObject> out;
  // Keys with a common prefix are neighbours in the sorted map, so the first key without it ends
  // the listing. The iterator lives across pages and resumes where the last one stopped.
  auto it = store_->objects.lower_bound(prefix);
  for (;;) {
    // Admitted once per page, so a planned refusal can strike in the middle of a listing.
    store_->admit("LIST", prefix, config_);
    // One page of the listing, as XML, read the way the clients read it.
    std::string xml = "<ListBucketResult>";
    std::size_t n = 0;
    for (; it != store_->objects.end() && it->first.rfind(prefix, 0) == 0 && n < store_->pageSize; ++it, ++n)
      xml += "<Contents><Key>" + escapeXml(it->first) + "</Key><Size>" + std::to_string(it->second.size()) +
             "</Size></Contents>";
    xml += "</ListBucketResult>";
    Json page = xmlToMap(xml)["ListBucketResult"];
    Json contents = page.is_object() && page.contains("Contents") ? page["Contents"] : Json::array();
    // A lone Contents element that was not parsed into an array is wrapped, so one key and many
    // take the same path.
    if (!contents.is_array()) contents = Json::array({contents});
    for (const auto& entry : contents) out.push_back({decodeXmlText(entry["Key"].get<std::string>()), entry});
    // Only a short page ends the listing. With pageSize 2, three keys take two requests (2, 1) and
    // four keys take three (2, 2, 0). pageSize must be at least 1, or this never holds.
    if (n < store_->pageSize) break;
  }
  co_return out;
}

Task<void> FakeObjectStoreClient::delObjects(std::vector<std::string> keys) {
  for (auto& key : keys) {
    key = withoutLeadingSlash(key);
    // Keys are admitted one at a time, so a refusal leaves the earlier keys erased and the later
    // ones stored. A key that is not stored is no error.
    store_->admit("DELETE", key, config_);
    store_->objects.erase(key);
  }
  co_return;
}

Task<std::optional<Bytes>> FakeObjectStoreClient::getObject(std::string key, std::optional<ChannelResponseType>) {
  key = withoutLeadingSlash(key);
  store_->admit("GET", key, config_);
  // A planned answer wins over the stored object and needs no object to exist, but a refusal from
  // admit still comes first.
  if (auto answer = store_->answers.find(key); answer != store_->answers.end()) co_return bytesOfText(answer->second);
  auto it = store_->objects.find(key);
  if (it == store_->objects.end()) co_return std::nullopt;
  co_return bytesOfText(it->second);
}

Task<void> FakeObjectStoreClient::putObject(std::string key, Bytes bytes) {
  key = withoutLeadingSlash(key);
  store_->admit("PUT", key, config_);
  store_->objects[key] = textOfBytes(bytes);
  co_return;
}

Task<void> FakeObjectStoreClient::putFile(UploadSource localFile, std::string key) {
  key = withoutLeadingSlash(key);
  UploadReader in(localFile);
  // In parts, as a multipart upload would send them.
  std::string whole;
  std::size_t parts = 0;
  std::string chunk(store_->chunkSize, '\0');
  // The bytes gathered so far are the next read offset, and a read of 0 ends the loop. With
  // chunkSize 4, a 10-byte file read in full chunks gives 4, 4 and 2, logged as "parts=3"; an
  // empty file gives "parts=0".
  while (std::size_t got = in.read(whole.size(), reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size())) {
    whole.append(chunk.data(), got);
    ++parts;
  }
  store_->admit("PUT", key + " parts=" + std::to_string(parts), config_);
  store_->objects[key] = std::move(whole);
  co_return;
}

void FakeDrive::admit(const std::string& method, const std::string& path, const Json& config) {
  requests.push_back(method + " " + path);
  if (refuse_) {
    int status = *refuse_;
    refuse_.reset();
    refuse(status, method, path, token);
  }
  if (configText(config, "accessToken") != token) refuse(401, method, path, configText(config, "accessToken"));
}

std::vector<std::string> FakeDrive::secrets() const { return {token}; }

Task<std::optional<Bytes>> FakeDriveClient::getObject(std::string path, std::optional<ChannelResponseType>) {
  path = withoutLeadingSlash(path);
  drive_->admit("GET", path, config_);
  auto it = drive_->files.find(path);
  if (it == drive_->files.end()) co_return std::nullopt;
  co_return bytesOfText(it->second);
}

Task<void> FakeDriveClient::putObject(std::string path, Bytes bytes) {
  path = withoutLeadingSlash(path);
  drive_->admit("PUT", path, config_);
  drive_->files[path] = textOfBytes(bytes);
  co_return;
}

Task<void> FakeDriveClient::putFile(UploadSource localFile, std::string path) {
  path = withoutLeadingSlash(path);
  drive_->admit("PUT", path, config_);
  // Opened after admit, so a refused upload never reads the local file, unlike the object store's
  // putFile.
  UploadReader in(localFile);
  drive_->files[path] = in.readExactly(0, static_cast<std::size_t>(in.size()));
  co_return;
}

Task<void> FakeDriveClient::delObject(std::string path) {
  path = withoutLeadingSlash(path);
  drive_->admit("DELETE", path, config_);
  // Removes the file at the path and everything below it; no match is no error. erase returns the
  // next iterator, since the erased one is no longer valid.
  for (auto it = drive_->files.begin(); it != drive_->files.end();)
    it = inDir(it->first, path) ? drive_->files.erase(it) : std::next(it);
  co_return;
}

Task<void> FakeDriveClient::removeDir(std::string path) { co_await delObject(std::move(path)); }

}  // namespace vellari::test
