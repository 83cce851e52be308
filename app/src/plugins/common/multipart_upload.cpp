/*
 * Runs a multipart upload as start, parts and completion, with an abort if anything fails after
 * the start. runS3StyleMultipartUpload obtains the upload id and wraps `send` in closures that put
 * this id into every request; runMultipartUpload then drives those closures without knowing the
 * protocol. The ETags gather in one vector in sending order, and the completion body is built from
 * it once the last chunk is through.
 */
#include "plugins/common/multipart_upload.h"

#include "plugins/common/file_chunks.h"
#include "plugins/common/request_helpers.h"
#include "runtime/attempt.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <exception>
#include <stdexcept>

namespace vellari {

Task<void> runMultipartUpload(UploadSource localFile, std::size_t partSize, MultipartUploadSteps steps) {
  std::vector<UploadedPart> parts;
  // The callback refers to `parts` and `steps` in this coroutine's frame, which stays alive
  // because the chunk loop is awaited here.
  FileChunkCallback upload = [&](std::uint64_t, int partNumber, std::string bytes) -> Task<void> {
    std::string etag = co_await steps.sendPart(partNumber, std::move(bytes));
    if (etag.empty()) throw std::runtime_error("Bad state: " + steps.missingEtagMessage);
    parts.push_back(UploadedPart{partNumber, std::move(etag)});
  };
  auto uploadAndComplete = [&]() -> Task<void> {
    co_await forEachFileChunk(localFile, upload, partSize);
    std::string body = buildCompleteMultipartBody(parts);
    co_await steps.complete(std::move(body));
  };
  // The failure is held as a value because C++ forbids co_await inside a catch handler, and the
  // abort has to be awaited before the error is raised again.
  Attempt<void> uploaded = co_await attempt(uploadAndComplete);
  if (uploaded.ok()) co_return;
  co_await steps.abort();
  uploaded.rethrow();
}

Task<void> runS3StyleMultipartUpload(std::function<Task<HttpResponse>(ObjectRequest)> send, UploadSource localFile,
                                     std::string key, std::size_t partSize,
                                     std::function<std::string(const std::string& reply)> readUploadId,
                                     bool contentMd5, std::string store) {
  ObjectRequest start;
  start.key = key;
  start.method = "POST";
  // buildActualQueryString writes a null value as the bare name, so this reads `?uploads`.
  start.query = {{"uploads", nullptr}};
  HttpResponse started = co_await send(std::move(start));
  const std::string uploadId = readUploadId(started.body);
  if (uploadId.empty()) throw std::runtime_error("Bad state: " + store + " multipart upload id is missing");

  auto base = [key, uploadId](std::string method) {
    ObjectRequest r;
    r.key = key;
    r.method = std::move(method);
    r.query = {{"uploadId", uploadId}};
    return r;
  };
  MultipartUploadSteps steps;
  steps.sendPart = [send, base, contentMd5](int partNumber, std::string bytes) -> Task<std::string> {
    ObjectRequest part = base("PUT");
    // Inserted at the front, so the query reads partNumber first and uploadId second.
    part.query.insert(part.query.begin(), {"partNumber", partNumber});
    part.headers.add("content-length", std::to_string(bytes.size()));
    // The parameter `contentMd5` hides the function of that name, hence the full qualification.
    // Length and digest are both taken before `bytes` is moved into the request.
    if (contentMd5) part.headers.add("content-md5", ::vellari::contentMd5(bytes));
    part.data = std::move(bytes);
    HttpResponse response = co_await send(std::move(part));
    co_return response.headers.get("etag").value_or("");
  };
  steps.complete = [send, base](std::string body) -> Task<void> {
    ObjectRequest complete = base("POST");
    complete.headers.add("content-type", "application/xml");
    complete.headers.add("content-length", std::to_string(body.size()));
    complete.data = std::move(body);
    co_await send(std::move(complete));
  };
  steps.abort = [send, base]() -> Task<void> { co_await send(base("DELETE")); };
  steps.missingEtagMessage = store + " multipart part etag is missing";
  co_await runMultipartUpload(std::move(localFile), partSize, std::move(steps));
}

}  // namespace vellari
