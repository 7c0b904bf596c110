#pragma once
// Calendar arithmetic in the process's local time zone, on Unix seconds.
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::pipeline {

int64_t now_unix();
// "YYYYMM" of the local month of t.
std::string local_month_key(int64_t t);
// "YYYY-MM-DD" of the local date of t.
std::string local_day_text(int64_t t);
// Local midnight of t's date.
int64_t local_midnight(int64_t t);
// Local midnight of a date YYYY-MM-DD; 0 for any other text.
int64_t local_day_start(std::string_view day);
// The same local wall time n calendar days (or months) later; an overflowing day of the month
// carries into the next month (31 January plus one month is 3 March in a common year).
int64_t add_local_days(int64_t t, int n);
int64_t add_local_months(int64_t t, int n);

}  // namespace zb::pipeline
