/*
 * Turns Unix seconds into the server zone's calendar fields with localtime_r and back with mktime,
 * so day and month arithmetic moves one field and lets mktime carry the overflow. The overloads
 * taking a util::TimeZone pass the work to the util zone functions when a zone is given, else to
 * these server-zone versions.
 */
#include "pipeline/local_time.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace zb::pipeline {

namespace {

std::tm local_tm(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Takes tm by value, so the caller's fields stay unchanged; mktime also normalizes out-of-range
// fields.
int64_t from_tm(std::tm tm) {
  tm.tm_isdst = -1;  // let the zone decide for the new date
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

int64_t now_unix() {
  return static_cast<int64_t>(std::time(nullptr));
}

std::string local_month_key(int64_t t) {
  const std::tm tm = local_tm(t);
  return fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string local_day_text(int64_t t) {
  const std::tm tm = local_tm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t local_midnight(int64_t t) {
  std::tm tm = local_tm(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return from_tm(tm);
}

int64_t local_day_start(std::string_view day) {
  int y = 0, m = 0, d = 0;
  char rest = 0;
  // The trailing %c makes extra text count 4, so only exactly "YYYY-MM-DD" gives 3. The day is
  // checked only against 31: "2024-02-31" passes and mktime carries it to 2 March 2024.
  if (day.size() != 10 || std::sscanf(std::string(day).c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3 ||
      m < 1 || m > 12 || d < 1 || d > 31)
    return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return from_tm(tm);
}

int64_t add_local_days(int64_t t, int n) {
  std::tm tm = local_tm(t);
  // tm_mday may leave its range either way: 30 January plus 3 gives tm_mday 33, which becomes 2
  // February at the same wall time.
  tm.tm_mday += n;
  return from_tm(tm);
}

int64_t add_local_months(int64_t t, int n) {
  std::tm tm = local_tm(t);
  tm.tm_mon += n;
  return from_tm(tm);
}

int local_hour(int64_t t) {
  return local_tm(t).tm_hour;
}

std::string local_day_text(const util::TimeZone* zone, int64_t t) {
  return zone != nullptr ? util::zone_day_text(*zone, t) : local_day_text(t);
}

int64_t local_midnight(const util::TimeZone* zone, int64_t t) {
  return zone != nullptr ? util::zone_midnight(*zone, t) : local_midnight(t);
}

int64_t local_day_start(const util::TimeZone* zone, std::string_view day) {
  return zone != nullptr ? util::zone_day_start(*zone, day) : local_day_start(day);
}

int64_t add_local_days(const util::TimeZone* zone, int64_t t, int n) {
  return zone != nullptr ? util::zone_add_days(*zone, t, n) : add_local_days(t, n);
}

int local_hour(const util::TimeZone* zone, int64_t t) {
  return zone != nullptr ? util::zone_hour(*zone, t) : local_hour(t);
}

}  // namespace zb::pipeline
