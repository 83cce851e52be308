// The upload of a large file in parts that S3-style stores share: after the
// upload has been started (and its id is known), every part in order, then
// the completion; on any failure, the abort.
#pragma once

#include "net/http_types.h"
#include "plugins/common/request_helpers.h"
#include "runtime/task.h"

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

// The whole upload in the S3-style protocol over a client's `send`: start
// it (POST with "uploads"; `readUploadId` finds the id in the reply, and an
// empty id is a state error "<store> multipart upload id is missing" with
// nothing to abort), then runMultipartUpload with parts sent as PUT with
// partNumber and uploadId (with `contentMd5`, each carries the Base64 MD5 of
// its bytes), completed by POST with uploadId and the XML body, aborted by
// DELETE with uploadId.
Task<void> runS3StyleMultipartUpload(std::function<Task<HttpResponse>(ObjectRequest)> send, UploadSource localFile,
                                     std::string key, std::size_t partSize,
                                     std::function<std::string(const std::string& reply)> readUploadId,
                                     bool contentMd5, std::string store);

// Reads `localFile` in parts of exactly `partSize` bytes (the last may be
// shorter; one part in memory at a time), sends them one after another and
// completes the upload. Any failure of a part (a missing ETag included) or of
// the completion aborts the upload and is raised again; when the abort fails
// too, the abort's failure is raised instead.
Task<void> runMultipartUpload(UploadSource localFile, std::size_t partSize, MultipartUploadSteps steps);

}  // namespace vellari
