// The release information of every platform, read from the app's own web
// service ("/api/app/releases") and handed to the web application as it
// arrives.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <optional>
#include <string>

namespace vellari {

struct AppReleasesOptions {
  // Passed to the configuration as forceRefresh.
  bool forceRefreshConfig = false;
};

// The releases map, or nullopt when the configuration has no usable base
// address or the request fails (logged "get app releases from server error").
// Never fails.
Task<std::optional<Json>> getAppReleasesService(AppReleasesOptions options = {});

// The base address of the releases request: the configuration's
// "api_prefix" in mainland China, else its "us_api_prefix" (no fallback
// between them), trimmed, when it is an http(s) address; one trailing "/"
// removed.
std::optional<std::string> releaseApiBaseUrl(const Json& config);
// The releases map of a reply body: a text is decoded as JSON; a map whose
// "data" is a map gives that inner map; anything but a map gives nullopt.
std::optional<Json> normalizeAppReleasesResponse(const Json& body);

}  // namespace vellari
