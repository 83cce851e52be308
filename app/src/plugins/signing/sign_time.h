// The time texts that signed requests carry.
#pragma once

#include <chrono>
#include <string>

namespace vellari::signing {

// "YYYYMMDDTHHMMSSZ" in UTC (20240102T030405Z): the V4 signatures' time stamp.
std::string formatAmzDateTime(std::chrono::system_clock::time_point t);
// The HTTP date (IMF-fixdate of RFC 7231) in UTC: "Tue, 02 Jan 2024 03:04:05 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point t);

}  // namespace vellari::signing
