// The two user scripts of the bridge. Both run in the top frame only, at
// document start, and do nothing unless the page's origin is the allowed one.
#pragma once

#include <string>
#include <vector>

namespace vellari::host {

// Name of the isolated-world handler that carries console lines and failed
// resource loads from the page to the host.
inline constexpr const char* kDiagnosticsHandler = "vellariDiagnostics";

// Runs in the isolated world, where the handlers live: relays calls that the
// page posted to its own window, and posts the replies back.
std::string relayScript(const std::string& allowedOrigin, const std::vector<std::string>& names);

// Runs in the page's world: defines window.vellari.callHandler(name, ...args)
// (a promise of the reply map) and forwards error-level console lines and
// failed resource loads.
std::string pageShimScript(const std::string& allowedOrigin, const std::vector<std::string>& names);

}  // namespace vellari::host
