// The conversion of a downloaded body into the kind of content a caller of
// getFile asked for. Every object-store and drive channel hands its client's
// bytes through this one routine.
#pragma once

#include "services/sync/core/server/channels/base.h"

#include <optional>
#include <string>

namespace vellari {

// No body gives "no file". Otherwise, by the kind asked for:
// - bytes and stream: the bytes unchanged;
// - plain: the body as text; malformed UTF-8 raises std::invalid_argument;
// - json and none: the text decoded as JSON when, trimmed, it begins with
//   "{", "[" or a double quote or equals true, false or null; a text that
//   does not decode, or any other text ("123"), is handed out as the text.
ChannelFile parseObjectResponse(std::optional<std::string> body, std::optional<ChannelResponseType> responseType);
// The same for a body received as bytes; bytes and streams keep them as they are.
ChannelFile parseObjectResponse(std::optional<Bytes> body, std::optional<ChannelResponseType> responseType);

}  // namespace vellari
