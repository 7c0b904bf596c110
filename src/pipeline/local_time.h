#pragma once
// Calendar arithmetic in the process's local time zone (the server's), on Unix seconds; and the
// same in a site's own zone (util/time_zone.h), where a null zone stands for the server's.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time_zone.h"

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
// The local hour of day of t (0..23).
int local_hour(int64_t t);

// The same in a zone; nullptr: the server's zone.
std::string local_day_text(const util::TimeZone* zone, int64_t t);
int64_t local_midnight(const util::TimeZone* zone, int64_t t);
int64_t local_day_start(const util::TimeZone* zone, std::string_view day);
int64_t add_local_days(const util::TimeZone* zone, int64_t t, int n);
int local_hour(const util::TimeZone* zone, int64_t t);

}  // namespace zb::pipeline
