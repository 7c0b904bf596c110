#pragma once
// The day range of the user panel's reports: days of the server's local time zone as
// YYYY-MM-DD, taken from the query (day_from, day_to, or day for one day), completed from the
// zb_day_from and zb_day_to cookies, clamped to at most 91 days, and remembered for 30 days.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/router.h"

namespace zb::sites {

struct DayRange {
  std::string from;
  std::string to;
  bool is_range = false;  // from and to differ
};

// Reads the range of a request; sets both day cookies when the query named a day or the request
// has no zb_day_from cookie.
DayRange parseDayRange(http::Response& w, const http::Request& r);
// An invalid first day becomes today, an invalid last day the first day; a reversed pair is
// swapped; a last day more than 90 days after the first becomes the first plus 90 days.
DayRange clampDayRange(std::string_view from, std::string_view to);
// The same with "today" given (for tests).
DayRange clampDayRange(std::string_view from, std::string_view to, std::string_view today);
void rememberDayRange(http::Response& w, const http::Request& r, const std::string& from,
                      const std::string& to);

// The half-open window [local midnight of from, local midnight of to + 86400 s).
std::pair<int64_t, int64_t> dayRangeUnix(std::string_view from, std::string_view to);
// Both days as YYYYMMDD integers.
std::pair<int64_t, int64_t> dayRangeInts(std::string_view from, std::string_view to);

}  // namespace zb::sites
