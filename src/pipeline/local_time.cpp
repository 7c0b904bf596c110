#include "pipeline/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace zb::pipeline {

namespace {

std::tm localTm(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

int64_t fromTm(std::tm tm) {
  tm.tm_isdst = -1;  // let the zone decide for the new date
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

int64_t nowUnix() {
  return static_cast<int64_t>(std::time(nullptr));
}

std::string localMonthKey(int64_t t) {
  const std::tm tm = localTm(t);
  return fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string localDayText(int64_t t) {
  const std::tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t localMidnight(int64_t t) {
  std::tm tm = localTm(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return fromTm(tm);
}

int64_t addLocalDays(int64_t t, int n) {
  std::tm tm = localTm(t);
  tm.tm_mday += n;
  return fromTm(tm);
}

int64_t addLocalMonths(int64_t t, int n) {
  std::tm tm = localTm(t);
  tm.tm_mon += n;
  return fromTm(tm);
}

}  // namespace zb::pipeline
