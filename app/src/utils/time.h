// The two time texts of the data model and their comparison.
#pragma once

#include <chrono>
#include <string>

namespace vellari {

// "YYYY-MM-DD HH:MM:SS" in UTC (year not padded).
std::string getUTCTimeStr();
std::string formatUTCTime(std::chrono::system_clock::time_point t);
// Milliseconds since the epoch as decimal text (floor).
std::string getTimeNow();
std::string formatEpochMillis(std::chrono::system_clock::time_point t);
// Negative, zero or positive as a is earlier than, equal to or later than b.
// Throws std::invalid_argument on a text that is not a date-time. Accepts
// "YYYY-MM-DD HH:MM:SS" and the other ISO 8601 forms ("T", fraction, zone);
// a text without a zone is read as UTC.
int compareTime(const std::string& a, const std::string& b);

}  // namespace vellari
