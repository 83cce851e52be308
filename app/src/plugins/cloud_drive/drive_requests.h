// The request pieces that several drive clients build their uploads and
// downloads with.
#pragma once

#include "net/http_types.h"
#include "services/sync/core/server/channels/base.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellari {

// One piece of an upload session: a PUT of `bytes` at `offset` of `total`
// bytes to the session address, with "content-length" and "content-range"
// ("bytes <first>-<last>/<total>"), expecting JSON. The session address is
// the grant, so no authorization goes with it.
HttpRequest sessionPieceRequest(const std::string& session, std::uint64_t offset, std::string bytes,
                                std::uint64_t total);

// How a download takes its reply for the kind the channel will hand out:
// bytes for bytes, text for everything else.
ResponseType downloadType(const std::optional<ChannelResponseType>& kind);
// The file's bytes from a download's reply; nothing when there was no file.
std::optional<Bytes> downloadedBody(std::optional<HttpResponse> reply);
// Whether a download that handed its 2xx body to `sink` found the file; a
// reply of another status that was let through is the file as
// downloadedBody gives it, handed to the sink whole.
bool streamedReply(const std::optional<HttpResponse>& reply, ByteSink& sink);
// The bytes of the range a download asked for (rangeOfReply); nothing when
// there was no file.
std::optional<Bytes> downloadedRange(std::optional<HttpResponse> reply, std::uint64_t offset, std::uint64_t length);

}  // namespace vellari
