/*
 * Parses YYYY-MM-DD text into std::chrono days and cuts an inclusive range into non-overlapping
 * parts. take_periods first takes whole calendar months that the caller's predicate accepts and
 * returns the stretches between them. split_range then searches only those stretches for whole
 * Monday-to-Sunday weeks and breaks what remains into single days. All parts are returned sorted
 * by their first day. days_of_range and add_days use the same parsing and formatting.
 */
#include "reports/range_parts.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "util/format.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

std::optional<sys_days> parse_day(std::string_view text) {
  // Only the fixed shape is checked here; whether the digits are numbers is left to parse_int64.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = util::parse_int64(text.substr(0, 4)), m = util::parse_int64(text.substr(5, 2)),
       d = util::parse_int64(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // ok() rejects dates that do not exist, such as 2023-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::string day_text(sys_days t) {
  const std::chrono::year_month_day ymd(t);
  return util::sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// A stretch of days, both ends inclusive.
struct Span {
  sys_days first, last;
};

sys_days month_start(sys_days t) {
  const std::chrono::year_month_day ymd(t);
  return sys_days(ymd.year() / ymd.month() / std::chrono::day(1));
}

sys_days next_month(sys_days first) {
  const std::chrono::year_month_day ymd(first);
  // Adding a month to the 1st always gives a valid date and rolls over the year, so December 2024
  // becomes 2025-01-01.
  return sys_days(ymd.year() / ymd.month() / std::chrono::day(1) + std::chrono::months(1));
}

// Monday of t's week.
sys_days week_start(sys_days t) {
  // iso_encoding runs from Monday 1 to Sunday 7, so this gives Monday 0 through Sunday 6. A Friday
  // (5) steps back 4 days.
  const unsigned from_monday = (std::chrono::weekday(t).iso_encoding() + 6) % 7;
  return t - days(from_monday);
}

// The periods of the kind inside span that usable allows, with the stretches between them left
// over; both in ascending order.
void take_periods(char period, Span span, const PeriodUsable& usable, std::vector<RangePart>& taken,
                  std::vector<Span>& left) {
  sys_days open = span.first;  // first day not yet taken or left over
  // The first period may start before the span. Such partial periods are skipped by the
  // wholly-inside test below.
  sys_days start = period == 'm' ? month_start(span.first) : week_start(span.first);
  for (; start <= span.last;) {
    const sys_days next = period == 'm' ? next_month(start) : start + days(7);
    const sys_days last = next - days(1);
    // For 2024-01-29..2024-03-05 with every period usable, February is taken. The week
    // 01-29..02-04 is rejected inside the leftover stretch 01-29..01-31 because it runs past that
    // stretch, so those days stay single days.
    if (start >= span.first && last <= span.last) {
      RangePart part{period, day_text(start), day_text(last)};
      if (usable(part)) {
        // The gap between the last taken period and this one is recorded as left over.
        if (open < start) left.push_back({open, start - days(1)});
        taken.push_back(std::move(part));
        open = next;
      }
    }
    start = next;
  }
  if (open <= span.last) left.push_back({open, span.last});
}

}  // namespace

std::vector<RangePart> split_range(std::string_view from, std::string_view to, const PeriodUsable& usable) {
  const auto first = parse_day(from), last = parse_day(to);
  // A malformed date or a reversed range yields no parts at all.
  if (!first || !last || *last < *first) return {};
  std::vector<RangePart> months, weeks, parts;
  std::vector<Span> after_months, after_weeks;
  take_periods('m', {*first, *last}, usable, months, after_months);
  // Weeks are searched only in the month leftovers, so no week can overlap a taken month.
  for (const Span& s : after_months) take_periods('w', s, usable, weeks, after_weeks);
  for (const Span& s : after_weeks) {
    for (sys_days d = s.first; d <= s.last; d += days(1)) {
      const std::string text = day_text(d);
      parts.push_back({'d', text, text});
    }
  }
  parts.insert(parts.end(), months.begin(), months.end());
  parts.insert(parts.end(), weeks.begin(), weeks.end());
  // The dates are fixed-width and zero-padded, so comparing the text orders them by date. Parts
  // never share a first day, so the unstable sort is still deterministic.
  std::sort(parts.begin(), parts.end(),
            [](const RangePart& a, const RangePart& b) { return a.first < b.first; });
  return parts;
}

std::vector<std::string> days_of_range(std::string_view first, std::string_view last) {
  const auto a = parse_day(first), b = parse_day(last);
  std::vector<std::string> out;
  if (!a || !b) return out;
  // A reversed pair never enters the loop and returns an empty list.
  for (sys_days d = *a; d <= *b; d += days(1)) out.push_back(day_text(d));
  return out;
}

std::string add_days(std::string_view day, int n) {
  const auto d = parse_day(day);
  // A negative n moves backwards, and a calendar date crossing a month or year boundary is handled
  // by sys_days arithmetic.
  return d ? day_text(*d + days(n)) : std::string();
}

}  // namespace zb::reports
