/*
 * Splits a time point into UTC calendar fields in one shared helper and prints them in two fixed
 * layouts, using neither the local time zone nor localized names.
 */
#include "plugins/signing/sign_time.h"

#include <cstdio>

namespace vellari::signing {

namespace {

struct UtcParts {
  int year, month, day, hour, minute, second;
  unsigned weekday;  // 0 = Sunday
};

UtcParts utcParts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the time of day non-negative before 1970: one
  // second before the epoch gives the previous day and 23:59:59.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  return {static_cast<int>(ymd.year()),          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
          weekday{days}.c_encoding()};
}

}  // namespace

std::string formatAmzDateTime(std::chrono::system_clock::time_point t) {
  auto p = utcParts(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto p = utcParts(t);
  char buf[40];
  // The weekday counts from 0 but the month from 1, hence the one subtraction: 2 January 2024
  // reads kDays[2] and kMonths[0].
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[p.weekday], p.day,
                kMonths[p.month - 1], p.year, p.hour, p.minute, p.second);
  return buf;
}

}  // namespace vellari::signing
