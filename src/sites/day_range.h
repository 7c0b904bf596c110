#pragma once
// The day range of the user panel's reports: days of the site's time zone (the server's for a
// site without a valid zone, pipeline/site_zone.h) as YYYY-MM-DD, taken from the query (day_from,
// day_to, or day for one day), completed from the zb_day_from and zb_day_to cookies, clamped to
// at most 91 days, and remembered for 30 days. "Today" is the site's today, as the server computes
// it: the page's presets and its default day are never the browser's.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.h"
#include "util/time_zone.h"

namespace zb::sites {

struct DayRange {
  std::string from;
  std::string to;
  bool is_range = false;  // from and to differ
};

// Reads the range of a request (days of the zone; nullptr: the server's); sets both day cookies
// when the query named a day or the request has no zb_day_from cookie.
DayRange parseDayRange(http::Response& w, const http::Request& r, const util::TimeZone* zone = nullptr);
// The same with "today" given; with remember false no day cookie is set (a request without a
// site, whose today is not any site's, leaves the days of the site to come to that site's today).
DayRange parseDayRange(http::Response& w, const http::Request& r, std::string_view today, bool remember);
// Today in the zone (nullptr: the server's) at now (0: the clock), YYYY-MM-DD.
std::string today_in(const util::TimeZone* zone, int64_t now = 0);

// One choice of the day-range bar: the last `days` days up to today.
struct DayPreset {
  int days = 1;
  std::string from;
  std::string to;
};
// Today, the last 7 and the last 30 days up to today (a valid day).
std::vector<DayPreset> dayRangePresets(std::string_view today);
// An invalid first day becomes today (in the zone), an invalid last day the first day; a
// reversed pair is swapped; a last day more than 90 days after the first becomes the first plus
// 90 days.
DayRange clampDayRange(std::string_view from, std::string_view to, const util::TimeZone* zone = nullptr);
// The same with "today" given (for tests).
DayRange clampDayRange(std::string_view from, std::string_view to, std::string_view today);
void rememberDayRange(http::Response& w, const http::Request& r, const std::string& from,
                      const std::string& to);

// The half-open window [local midnight of from, local midnight of the day after to), in the zone
// (nullptr: the server's).
std::pair<int64_t, int64_t> dayRangeUnix(std::string_view from, std::string_view to,
                                         const util::TimeZone* zone = nullptr);
// Both days as YYYYMMDD integers.
std::pair<int64_t, int64_t> dayRangeInts(std::string_view from, std::string_view to);

}  // namespace zb::sites
