// Reading ISO 8601 date-time texts (those the web application sends, and the
// token expiry of a storage target's configuration): date, optional time with
// fraction, optional zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vellari {

using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;

// Parses "YYYY-MM-DD", "YYYYMMDD", optionally followed by "T" or a blank and
// "HH[:MM[:SS[.fraction]]]" and a zone ("Z", "+HH", "+HHMM", "+HH:MM"). A
// time without a zone is local time. Fields past their range roll over
// (month 13 is January of the next year). Nullopt when the text has another
// form.
std::optional<MicroTime> parseDateTimeText(std::string_view text);

// Milliseconds since the epoch of a parsed time (toward zero).
std::int64_t toEpochMillis(MicroTime t);

}  // namespace vellari
