/*
 * Turns query and cookie text into a checked day range, and turns such a range into Unix bounds.
 * parseDayRange gathers the raw texts and passes them to clampDayRange, which validates, orders
 * and caps them, then may store the result back in cookies. Validation goes through
 * local_midnight_of, which checks the text's form and calendar before asking for a midnight. Span
 * arithmetic adds local days rather than fixed seconds. "Today" is always supplied or computed by
 * the server, never read from the request.
 */
#include "sites/day_range.h"

#include <optional>

#include "core/web/session.h"
#include "db/value.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "util/strings.h"

namespace zb::sites {

namespace {

constexpr int64_t kDay = 86400;
constexpr int kMaxSpanDays = 90;
constexpr int64_t kDayCookieAge = 2592000;  // 30 days

// Any non-digit gives -1, which fails every range check in local_midnight_of. An empty text gives
// 0.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (!util::is_digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years; 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Local midnight of a valid YYYY-MM-DD text (exactly 10 bytes, a date that exists) in the zone
// (nullptr: the server's).
std::optional<int64_t> local_midnight_of(std::string_view day, const util::TimeZone* zone = nullptr) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  int y = digits(day.substr(0, 4)), m = digits(day.substr(5, 2)), d = digits(day.substr(8, 2));
  // The month is checked before days_in_month indexes kDays with month - 1, so a month of 0 or 13
  // never reaches the table.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  if (zone != nullptr) return util::zone_day_start(*zone, day);
  return db::make_local_date_time(y, m, d).unix;
}

std::string query_value(const http::Request& r, std::string_view key) {
  return util::trim(r.query.get(key));
}

}  // namespace

DayRange clampDayRange(std::string_view from, std::string_view to, std::string_view today) {
  // The first day starts as today and is replaced only when from is a valid date.
  std::string first(today), last;
  auto first_mid = local_midnight_of(from);
  if (first_mid)
    first = std::string(from);
  else
    first_mid = local_midnight_of(first);
  auto last_mid = local_midnight_of(to);
  if (last_mid) {
    last = std::string(to);
  } else {
    last = first;
    last_mid = first_mid;
  }
  // If today itself is not a valid date and from is invalid, no midnights exist. The texts are
  // then returned unswapped and uncapped.
  if (first_mid && last_mid) {
    if (*last_mid < *first_mid) {
      std::swap(first, last);
      std::swap(first_mid, last_mid);
    }
    // Calendar days, so that a range over a clock change keeps its 91 days.
    const int64_t last_allowed = pipeline::add_local_days(*first_mid, kMaxSpanDays);
    // For example, from 2024-01-01 to 2024-06-30 caps the last day at 2024-03-31, which is 90
    // calendar days after the first.
    if (*last_mid > last_allowed) last = pipeline::local_day_text(last_allowed);
  }
  // This is computed after swapping and capping, so a reversed pair of equal days still counts as
  // one day.
  bool range = first != last;
  return {std::move(first), std::move(last), range};
}

DayRange clampDayRange(std::string_view from, std::string_view to, const util::TimeZone* zone) {
  return clampDayRange(from, to, pipeline::local_day_text(zone, pipeline::now_unix()));
}

void rememberDayRange(http::Response& w, const http::Request& r, const std::string& from,
                      const std::string& to) {
  core::setCookie(w, &r, "zb_day_from", from, kDayCookieAge, false);
  core::setCookie(w, &r, "zb_day_to", to, kDayCookieAge, false);
}

DayRange parseDayRange(http::Response& w, const http::Request& r, const util::TimeZone* zone) {
  return parseDayRange(w, r, today_in(zone), true);
}

std::string today_in(const util::TimeZone* zone, int64_t now) {
  // A now of 0 or below falls back to the clock.
  return pipeline::local_day_text(zone, now > 0 ? now : pipeline::now_unix());
}

std::vector<DayPreset> dayRangePresets(std::string_view today) {
  std::vector<DayPreset> out;
  const auto midnight = local_midnight_of(today);
  if (!midnight) return out;
  // Going back days - 1 from today keeps today in the span: the 7-day preset runs from today minus
  // 6 through today.
  for (int days : {1, 7, 30})
    out.push_back({days, pipeline::local_day_text(pipeline::add_local_days(*midnight, -(days - 1))),
                   std::string(today)});
  return out;
}

DayRange parseDayRange(http::Response& w, const http::Request& r, std::string_view today, bool remember) {
  std::string from = query_value(r, "day_from");
  std::string to = query_value(r, "day_to");
  std::string day = query_value(r, "day");
  bool named = !from.empty() || !to.empty() || !day.empty();
  // day is used only when neither day_from nor day_to is given; with either of them present it is
  // ignored.
  if (!day.empty() && from.empty() && to.empty()) from = to = day;
  std::string cookie_from = core::cookieValue(&r, "zb_day_from");
  if (from.empty()) from = cookie_from;
  if (to.empty()) to = core::cookieValue(&r, "zb_day_to");
  DayRange range = clampDayRange(from, to, today);
  if (remember && (named || cookie_from.empty())) rememberDayRange(w, r, range.from, range.to);
  return range;
}

std::pair<int64_t, int64_t> dayRangeUnix(std::string_view from, std::string_view to,
                                         const util::TimeZone* zone) {
  // An invalid from gives a start of 0. An invalid to gives an end of kDay.
  int64_t start = local_midnight_of(from, zone).value_or(0);
  const std::optional<int64_t> last = local_midnight_of(to, zone);
  int64_t end = last ? pipeline::add_local_days(zone, *last, 1) : kDay;
  return {start, end};
}

std::pair<int64_t, int64_t> dayRangeInts(std::string_view from, std::string_view to) {
  return {pipeline::DayInt(from), pipeline::DayInt(to)};
}

}  // namespace zb::sites
