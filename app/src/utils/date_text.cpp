#include "utils/date_text.h"

#include <ctime>
#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>

namespace vellari {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date; month and day may lie
// outside their ranges and roll over.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Bring the month into 1..12 first.
  std::int64_t m0 = m - 1;
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  m = m0 + 1;
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  bool hasZone = false;
  std::int64_t zoneOffset = 0;  // seconds east of UTC
};

bool digitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool twoDigits(std::string_view s, std::size_t& i, std::int64_t& out) {
  if (!digitAt(s, i) || !digitAt(s, i + 1)) return false;
  out = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  return true;
}

// Everything after the year: -?MM-?DD, then the optional time and zone, then
// the end of the text.
bool parseRest(std::string_view s, std::size_t i, Fields& f) {
  if (i < s.size() && s[i] == '-') ++i;
  if (!twoDigits(s, i, f.month)) return false;
  if (i < s.size() && s[i] == '-') ++i;
  if (!twoDigits(s, i, f.day)) return false;
  if (i == s.size()) return true;
  if (s[i] != ' ' && s[i] != 'T') return false;
  ++i;
  if (!twoDigits(s, i, f.hour)) return false;
  auto colonThenTwo = [&](std::int64_t& out) {
    std::size_t j = i;
    if (j < s.size() && s[j] == ':') ++j;
    if (!twoDigits(s, j, out)) return false;
    i = j;
    return true;
  };
  if (colonThenTwo(f.minute) && colonThenTwo(f.second)) {
    if (i < s.size() && (s[i] == '.' || s[i] == ',') && digitAt(s, i + 1)) {
      ++i;
      std::int64_t frac = 0;
      int n = 0;
      while (digitAt(s, i)) {
        if (n < 6) frac = frac * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      for (; n < 6; ++n) frac *= 10;
      f.micros = frac;
    }
  }
  if (i == s.size()) return true;
  if (s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == 'z' || s[i] == 'Z')) {
    f.hasZone = true;
    return i + 1 == s.size();
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool minus = s[i] == '-';
    ++i;
    std::int64_t hh = 0, mm = 0;
    if (!twoDigits(s, i, hh)) return false;
    if (i < s.size()) {
      if (s[i] == ':') ++i;
      if (!twoDigits(s, i, mm)) return false;
    }
    f.hasZone = true;
    f.zoneOffset = (minus ? -1 : 1) * (hh * 3600 + mm * 60);
    return i == s.size();
  }
  return false;
}

}  // namespace

std::optional<MicroTime> parseDateTimeText(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::size_t run = 0;
  while (digitAt(s, i + run)) ++run;
  Fields f;
  bool ok = false;
  // The year takes as many digits as it can (4 to 6) while the rest still reads.
  for (std::size_t len = std::min<std::size_t>(run, 6); len >= 4 && !ok; --len) {
    f = Fields{};
    std::int64_t y = 0;
    for (std::size_t k = 0; k < len; ++k) y = y * 10 + (s[i + k] - '0');
    f.year = negative ? -y : y;
    ok = parseRest(s, i + len, f);
  }
  if (!ok) return std::nullopt;

  std::int64_t seconds;
  if (f.hasZone) {
    seconds = daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
              f.second - f.zoneOffset;
  } else {
    const bool plain = f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 && f.hour <= 23 &&
                       f.minute <= 59 && f.second <= 59 && f.year > -100000 && f.year < 100000;
    // Local wall time through mktime, which rolls over out-of-range fields the
    // same way. mktime reads the zone file on every call, and a sort reads
    // thousands of times: the start of each local hour is looked up once.
    // Zone offsets change on whole hours, so the minutes and seconds add on.
    // A sorted list of times asks for the same hour many times in a row:
    // the last hour found is kept before the table.
    thread_local std::unordered_map<std::int64_t, std::int64_t> hourStarts;
    thread_local std::optional<std::pair<std::int64_t, std::int64_t>> lastHour;  // key, start
    const std::int64_t hourKey = ((f.year * 13 + f.month) * 32 + f.day) * 24 + f.hour;
    auto cached = hourStarts.end();
    if (plain && lastHour && lastHour->first == hourKey) {
      seconds = lastHour->second + f.minute * 60 + f.second;
    } else if (plain && (cached = hourStarts.find(hourKey)) != hourStarts.end()) {
      lastHour.emplace(hourKey, cached->second);
      seconds = cached->second + f.minute * 60 + f.second;
    } else {
      std::tm tm{};
      tm.tm_year = static_cast<int>(f.year - 1900);
      tm.tm_mon = static_cast<int>(f.month - 1);
      tm.tm_mday = static_cast<int>(f.day);
      tm.tm_hour = static_cast<int>(f.hour);
      tm.tm_min = plain ? 0 : static_cast<int>(f.minute);
      tm.tm_sec = plain ? 0 : static_cast<int>(f.second);
      tm.tm_isdst = -1;
      errno = 0;
      std::time_t t = std::mktime(&tm);
      if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
      seconds = static_cast<std::int64_t>(t);
      if (plain) {
        if (hourStarts.size() > 100000) hourStarts.clear();
        hourStarts.emplace(hourKey, seconds);
        lastHour.emplace(hourKey, seconds);
        seconds += f.minute * 60 + f.second;
      }
    }
  }
  return MicroTime(std::chrono::microseconds(seconds * 1000000 + f.micros));
}

std::int64_t toEpochMillis(MicroTime t) {
  return t.time_since_epoch().count() / 1000;
}

}  // namespace vellari
