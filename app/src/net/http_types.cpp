/*
 * Implements the header list, the builders for requests and multipart bodies, the cancel token and
 * the JSON view of a reply. Header lookups all go through headerNameEquals, so the rule for names
 * sits in one place. Setting a body replaces the one before, while the multipart calls append
 * parts, and both return the object for chaining.
 */
#include "net/http_types.h"

#include "net/http_url.h"
#include "utils/json_text.h"
#include "utils/text.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/http_cancel_state.h"

namespace vellari {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return equalsIgnoreCaseAscii(a, b);
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return headerNameEquals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // An index survives the removal, which invalidates iterators. It still fits because first is the
  // earliest match, so nothing before it goes away: setting Cookie in Host, Cookie, Accept, cookie
  // takes index 1, leaves Host, Accept and ends as Host, Cookie, Accept.
  auto index = first - entries_.begin();
  std::string key = name;
  remove(key);
  entries_.insert(entries_.begin() + index, Entry(std::move(name), std::move(value)));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return headerNameEquals(e.first, name); });
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return headerNameEquals(e.first, name); });
}

// Returns a copy, which stays valid when the list is changed or moved away.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (headerNameEquals(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (headerNameEquals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

MultipartBody& MultipartBody::field(std::string name, std::string value) {
  MultipartPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  parts.push_back(std::move(part));
  return *this;
}

MultipartBody& MultipartBody::fileFromPath(std::string name, UploadSource source,
                                           std::optional<std::string> filename,
                                           std::optional<std::string> contentType) {
  MultipartPart part;
  part.name = std::move(name);
  // The default name must be taken before source is moved on the next line. A given but empty
  // filename is kept as it is.
  part.filename = filename ? std::move(filename) : std::optional(source.path().filename().string());
  part.source = std::move(source);
  part.contentType = std::move(contentType);
  parts.push_back(std::move(part));
  return *this;
}

MultipartBody& MultipartBody::fileFromBytes(std::string name, std::string bytes,
                                            std::string filename,
                                            std::optional<std::string> contentType) {
  MultipartPart part;
  part.name = std::move(name);
  part.value = std::move(bytes);
  // With no source set, the filename is what makes isFile() true for this part.
  part.filename = std::move(filename);
  part.contentType = std::move(contentType);
  parts.push_back(std::move(part));
  return *this;
}

HttpCancelToken::HttpCancelToken() : state_(std::make_shared<State>()) {}

// The state sets its flag and takes the waiters under one lock, and add tests the flag under the
// same lock. A transfer is therefore either registered in time to be aborted or gets id 0.
void HttpCancelToken::cancel() { state_->cancel(); }

bool HttpCancelToken::cancelled() const { return state_->cancelled.load(); }

HttpRequest HttpRequest::make(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpRequest& HttpRequest::addQuery(std::string name, std::string value) {
  query.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::setBytes(std::string bytes) {
  body = std::make_shared<const std::string>(std::move(bytes));
  return *this;
}

HttpRequest& HttpRequest::setJson(const Json& value) {
  // A Content-Type already present stays, also one from an earlier body: setForm after setJson
  // keeps application/json. The dump throws if a string is not valid UTF-8, and the body then
  // stays as it was.
  if (!headers.has("Content-Type")) headers.add("Content-Type", "application/json");
  return setBytes(value.dump());
}

HttpRequest& HttpRequest::setForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  if (!headers.has("Content-Type")) {
    headers.add("Content-Type", "application/x-www-form-urlencoded");
  }
  return setBytes(formUrlEncode(fields));
}

HttpRequest& HttpRequest::setFile(FileBody file) {
  body = std::move(file);
  return *this;
}

HttpRequest& HttpRequest::setMultipart(MultipartBody multipart) {
  body = std::move(multipart);
  return *this;
}

HttpRequest& HttpRequest::acceptAnyStatus() {
  // Being set, this check also keeps withDefaults from putting in the client's own. Redirects are
  // still followed as before.
  validateStatus = [](int) { return true; };
  return *this;
}

bool HttpRequest::flag(std::string_view key) const {
  if (!extra.is_object()) return false;
  auto it = extra.find(std::string(key));
  // The type is tested first because get would throw on another type; the number 1 and the text
  // "true" both give false.
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

Json HttpResponse::json() const {
  // Data wins over the body, so a value put there by an interceptor is what callers see. After a
  // json request a body that is not JSON comes back as a string from here; the parse below can
  // throw only when data is unset, as with a plain request.
  if (data) return *data;
  if (trimAscii(body).empty()) return nullptr;
  return parseJsonText(body);
}

}  // namespace vellari
