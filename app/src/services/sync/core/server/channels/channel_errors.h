// The failure codes that the channels share. The texts are what the web
// application and the translations ("sync_errorCode_" + code) know, so they
// are values of the wire, not names to change.
#pragma once

namespace vellari::channel_errors {

// A provider refused or failed a request (the fallback of every channel).
inline constexpr const char* kRemoteService = "sync_remote_service_err";
// The provider refused the credentials (an HTTP 401, whatever the provider).
inline constexpr const char* kUnauthorized = "unauthorized";
// The round-trip probe of a channel's settings failed.
inline constexpr const char* kOriginTest = "sync_origin_test_err";

}  // namespace vellari::channel_errors
