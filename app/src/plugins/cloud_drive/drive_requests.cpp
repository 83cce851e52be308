/*
 * Builds the PUT of one upload piece and turns a download's reply into what a channel operation
 * hands out. The reply readers take an absent reply as a file that is not there.
 */
#include "plugins/cloud_drive/drive_requests.h"

#include "plugins/common/request_helpers.h"

namespace vellari {

HttpRequest sessionPieceRequest(const std::string& session, std::uint64_t offset, std::string bytes,
                                std::uint64_t total) {
  const std::uint64_t n = bytes.size();
  HttpRequest request = HttpRequest::make("PUT", session);
  request.headers.add("content-length", std::to_string(n));
  // The last position is inclusive: 5 bytes at offset 10 of 20 give "bytes 10-14/20". The piece
  // must hold at least one byte, as this form cannot express an empty range.
  request.headers.add("content-range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" +
                                           std::to_string(total));
  request.body = std::make_shared<const std::string>(std::move(bytes));
  request.responseType = ResponseType::json;
  return request;
}

ResponseType downloadType(const std::optional<ChannelResponseType>& kind) {
  return kind == ChannelResponseType::bytes ? ResponseType::bytes : ResponseType::plain;
}

std::optional<Bytes> downloadedBody(std::optional<HttpResponse> reply) {
  if (!reply) return std::nullopt;
  return bytesOfText(reply->body);
}

bool streamedReply(const std::optional<HttpResponse>& reply, ByteSink& sink) {
  if (!reply) return false;
  // A 2xx body has already reached the sink while it arrived; feeding it here as well would write
  // the file twice.
  if (reply->statusCode < 200 || reply->statusCode >= 300) feedWholeBody(sink, reply->body);
  return true;
}

std::optional<Bytes> downloadedRange(std::optional<HttpResponse> reply, std::uint64_t offset, std::uint64_t length) {
  if (!reply) return std::nullopt;
  return bytesOfText(rangeOfReply(reply->statusCode, std::move(reply->body), offset, length));
}

}  // namespace vellari
