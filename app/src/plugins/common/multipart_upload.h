// The upload of a large file in parts that S3-style stores share: after the
// upload has been started (and its id is known), every part in order, then
// the completion; on any failure, the abort.
#pragma once

#include "net/http_types.h"
#include "plugins/common/request_helpers.h"
#include "runtime/app_loop.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vellari {

struct MultipartUploadSteps {
  // Sends part `partNumber` (from 1) and gives the ETag the store answered
  // with ("" when the reply carried none).
  std::function<Task<std::string>(int partNumber, std::string bytes)> sendPart;
  // Sends the completion with the XML body of the parts.
  std::function<Task<void>(std::string body)> complete;
  // Aborts the upload, so the store keeps none of its parts.
  std::function<Task<void>()> abort;
  // The state error's text for a part without ETag.
  std::string missingEtagMessage;
};

// The steps of the S3-style protocol (parts with partNumber and uploadId,
// completion by POST with the XML body, abort by DELETE with uploadId) over
// a client's `send`; with `contentMd5`, every part carries the Base64 MD5 of
// its bytes.
MultipartUploadSteps s3StyleMultipartSteps(std::function<Task<HttpResponse>(ObjectRequest)> send, std::string key,
                                           std::string uploadId, bool contentMd5, std::string missingEtagMessage);

// Reads `localFile` in parts of exactly `partSize` bytes (the last may be
// shorter; one part in memory at a time), sends them one after another and
// completes the upload. Any failure of a part (a missing ETag included) or of
// the completion aborts the upload and is raised again; when the abort fails
// too, the abort's failure is raised instead.
Task<void> runMultipartUpload(std::string localFile, std::size_t partSize, MultipartUploadSteps steps);

}  // namespace vellari
