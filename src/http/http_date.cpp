/*
 * Converts between Unix seconds and HTTP date text. http_date writes the fixed "Day, DD Mon YYYY
 * HH:MM:SS GMT" form. parse_http_date accepts that form, the two-digit-year form with full weekday
 * names and the asctime form, trying them in that order. Both directions use era arithmetic over
 * 400-year cycles of 146097 days, so no loop over years is needed.
 */
#include "http/http_date.h"

#include <array>

namespace zb::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February's leap day falls at a year's end. Example:
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// A small cursor over the date text.
struct Scan {
  std::string_view s;
  // ok is sticky: after the first mismatch every later call consumes nothing and fails, so the
  // parsers check it once at the end.
  bool ok = true;

  void lit(std::string_view t) {
    if (ok && s.starts_with(t))
      s.remove_prefix(t.size());
    else
      ok = false;
  }
  int digits(size_t n) {
    // On failure the returned 0 is meaningless and ok is false.
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  void zone() {
    // A zone abbreviation: upper-case letters; every one is read as UTC.
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    // The letters are counted first and consumed only when there are 3 to 5, so "UT" or a
    // lower-case zone fails.
    if (!ok || n < 3 || n > 5)
      ok = false;
    else
      s.remove_prefix(n);
  }
};

std::optional<int64_t> assemble(int64_t year, int month, int day, int hh, int mm, int ss) {
  // The day is checked against the month with leap years counted, so 29 Feb 2001 fails, and a
  // second of 60 fails too. The parsed weekday is never compared with the date.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month))
    return {};
  if (hh > 23 || mm > 59 || ss > 59) return {};
  return days_from_civil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

std::optional<int64_t> parse_fixdate(std::string_view t) {
  Scan c{t};
  c.name(kDays);
  c.lit(", ");
  int day = c.digits(2);
  c.lit(" ");
  int mon = c.name(kMonths) + 1;
  c.lit(" ");
  int year = c.digits(4);
  c.lit(" ");
  int hh = c.digits(2);
  c.lit(":");
  int mm = c.digits(2);
  c.lit(":");
  int ss = c.digits(2);
  c.lit(" GMT");
  // The whole text must be consumed; trailing bytes or a missing part give no result.
  if (!c.ok || !c.s.empty()) return {};
  return assemble(year, mon, day, hh, mm, ss);
}

std::optional<int64_t> parse_rfc850(std::string_view t) {
  Scan c{t};
  c.name(kLongDays);
  c.lit(", ");
  int day = c.digits(2);
  c.lit("-");
  int mon = c.name(kMonths) + 1;
  c.lit("-");
  int yy = c.digits(2);
  c.lit(" ");
  int hh = c.digits(2);
  c.lit(":");
  int mm = c.digits(2);
  c.lit(":");
  int ss = c.digits(2);
  c.lit(" ");
  c.zone();
  if (!c.ok || !c.s.empty()) return {};
  // Years 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
  return assemble(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, hh, mm, ss);
}

std::optional<int64_t> parse_asctime(std::string_view t) {
  Scan c{t};
  c.name(kDays);
  c.lit(" ");
  int mon = c.name(kMonths) + 1;
  c.lit(" ");
  int day;
  // A one-digit day is padded with a space, as in "Nov  6", so a second space leads to one digit.
  if (c.ok && c.s.starts_with(' ')) {
    c.lit(" ");
    day = c.digits(1);
  } else {
    day = c.digits(2);
  }
  c.lit(" ");
  int hh = c.digits(2);
  c.lit(":");
  int mm = c.digits(2);
  c.lit(":");
  int ss = c.digits(2);
  c.lit(" ");
  int year = c.digits(4);
  if (!c.ok || !c.s.empty()) return {};
  return assemble(year, mon, day, hh, mm, ss);
}

}  // namespace

std::string http_date(int64_t unix_seconds) {
  // Floor division: -1 gives days -1 and secs 86399, written "Wed, 31 Dec 1969 23:59:59 GMT".
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days (inverse of days_from_civil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // The +11 keeps negative remainders in range: days -1 gives (-1 + 11) % 7 = 3, Wednesday.
  int64_t wday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  // "Mon, 02 Jan 2006 15:04:05 GMT", written by hand: this runs for every file reply.
  std::string out;
  // 29 is the length of the fixed form; wider years only grow the string.
  out.reserve(29);
  auto two = [&](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.append(kDays[wday]).append(", ");
  two(d);
  out.push_back(' ');
  out.append(kMonths[m - 1]).push_back(' ');
  // Years outside 0 to 9999 are written in full, with their sign, instead of as four digits.
  if (y < 0 || y > 9999) {
    out.append(std::to_string(y));
  } else {
    two(static_cast<unsigned>(y / 100));
    two(static_cast<unsigned>(y % 100));
  }
  out.push_back(' ');
  two(static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  two(static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  two(static_cast<unsigned>(secs % 60));
  out.append(" GMT");
  return out;
}

// The parsers have no side effects, so trying each in turn is enough; text none of them matches
// gives no value.
std::optional<int64_t> parse_http_date(std::string_view text) {
  if (auto t = parse_fixdate(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace zb::http
