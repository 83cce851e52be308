// Deployment settings of the app's own services, per region. Only the paths
// appended to them are part of the app's interfaces; the hosts belong to the
// deployment and are kept here, in one place.
#pragma once

#include <string_view>

namespace vellari::deployment {

// Public buckets that serve the remote configuration.
inline constexpr std::string_view kConfigBucketCn = "https://config-cn.vellari.app";
inline constexpr std::string_view kConfigBucketUs = "https://config.vellari.app";

// The app's web service (sign-in callbacks, sync tokens, releases).
inline constexpr std::string_view kServiceEndpointCn = "https://api-cn.vellari.app";
inline constexpr std::string_view kServiceEndpointUs = "https://api.vellari.app";

}  // namespace vellari::deployment
