#include "utils/time.h"

#include "utils/clock.h"

#include <cstdint>
#include <regex>
#include <stdexcept>

namespace vellari {

namespace {

std::string pad2(unsigned v) {
  return v < 10 ? "0" + std::to_string(v) : std::to_string(v);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12); wider
// than std::chrono::year, which stops at 32767.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t toInt(const std::ssub_match& m) { return m.matched ? std::stoll(m.str()) : 0; }

// Microseconds since the epoch of a date-time text. Accepts the date-time
// forms the web application's date parser accepts: "2026-03-05 07:08:09",
// "2026-03-05T07:08:09.123Z", "20260305T070809", "2026-03-05", with an
// optional zone ("Z", "+08:00", "-0500"). Fields past their range carry over
// (month 13 is January of the next year), as with that parser. A text without
// a zone is read as UTC, the zone every stored time text is written in.
std::int64_t parseMicros(const std::string& text) {
  static const std::regex format(
      R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
      R"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
      R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, format)) {
    throw std::invalid_argument("Invalid date format: " + text);
  }
  std::int64_t year = toInt(m[1]);
  std::int64_t month = toInt(m[2]);
  std::int64_t day = toInt(m[3]);
  std::int64_t hour = toInt(m[4]);
  std::int64_t minute = toInt(m[5]);
  std::int64_t second = toInt(m[6]);
  std::int64_t micros = 0;
  if (m[7].matched) {
    // The first six digits count; further digits are below a microsecond.
    std::string digits = m[7].str().substr(0, 6);
    digits.resize(6, '0');
    micros = std::stoll(digits);
  }
  if (m[9].matched) {
    std::int64_t offset = 60 * toInt(m[10]) + toInt(m[11]);
    minute -= (m[9].str() == "-" ? -1 : 1) * offset;
  }
  year += floorDiv(month - 1, 12);
  month = month - 1 - 12 * floorDiv(month - 1, 12) + 1;
  std::int64_t days = daysFromCivil(year, month, 1) + day - 1;
  std::int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  return seconds * 1000000 + micros;
}

}  // namespace

std::string formatUTCTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto dayPoint = floor<days>(secs);
  year_month_day ymd{dayPoint};
  hh_mm_ss<seconds> hms{secs - dayPoint};
  return std::to_string(static_cast<int>(ymd.year())) + "-" +
         pad2(static_cast<unsigned>(ymd.month())) + "-" + pad2(static_cast<unsigned>(ymd.day())) +
         " " + pad2(static_cast<unsigned>(hms.hours().count())) + ":" +
         pad2(static_cast<unsigned>(hms.minutes().count())) + ":" +
         pad2(static_cast<unsigned>(hms.seconds().count()));
}

std::string getUTCTimeStr() { return formatUTCTime(Clock::now()); }

std::string formatEpochMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return std::to_string(floor<milliseconds>(t.time_since_epoch()).count());
}

std::string getTimeNow() { return formatEpochMillis(Clock::now()); }

int compareTime(const std::string& a, const std::string& b) {
  std::int64_t x = parseMicros(a);
  std::int64_t y = parseMicros(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace vellari
