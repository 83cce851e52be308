// Whether an address lies on a given origin (scheme, host and port equal).
#pragma once

#include <string>

namespace vellari::host {

// `origin` is "scheme://host[:port]". The default port of http/https counts as
// given. Unparseable input is never on any origin.
bool urlIsOnOrigin(const std::string& url, const std::string& origin);

}  // namespace vellari::host
