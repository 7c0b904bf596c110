#pragma once
// A day range cut into the parts a ranking reads from one kind of row each: whole calendar
// months, whole weeks (Monday to Sunday) of what the months leave, and single days. Days are
// calendar dates as text YYYY-MM-DD (the site's days as the roll-up keys them); no time zone is
// involved.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::reports {

// 'm' a calendar month, 'w' a week from Monday, 'd' one day.
struct RangePart {
  char period = 'd';
  std::string first;  // the period's first day (the 1st, a Monday, the day itself)
  std::string last;   // its last day, inclusive
};

// Whether a whole period may be read from its own rows.
using PeriodUsable = std::function<bool(const RangePart& period)>;

// [from, to] (valid days, from <= to) as parts in ascending order: each month that lies wholly
// inside it and that usable allows, then each week that lies wholly inside what the months leave
// and that usable allows, then every other day on its own.
std::vector<RangePart> split_range(std::string_view from, std::string_view to, const PeriodUsable& usable);

// Every day of [first, last] in order (nothing for an invalid or reversed pair).
std::vector<std::string> days_of_range(std::string_view first, std::string_view last);
// The day n days after day (before it for n < 0); empty for an invalid day.
std::string add_days(std::string_view day, int n);

}  // namespace zb::reports
