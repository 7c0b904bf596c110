#pragma once
// Time zones of the system's zone database (TZif files under /usr/share/zoneinfo, package
// tzdata), read without the C library's process-wide TZ state.
//
// A zone name is accepted only when it has the shape of a zone name (components of letters,
// digits, '_', '+' and '-' separated by single '/', no "..") and its file opens as a TZif file:
// a stored name never chooses a path outside the zone directory. Version 2 and later files are
// read from their 64-bit section; instants after the last transition follow the file's footer
// rule (a POSIX TZ string: fixed offsets, and daylight saving by Mm.w.d, Jn or n dates with
// optional /time). Loaded zones are immutable and shared.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zb::util {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// The daylight-saving rule of a POSIX TZ string (the footer of a TZif file).
struct ZoneRule {
  struct Date {
    enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
    int day = 0;              // Jn: 1..365 (no 29 February); n: 0..365
    int month = 0, week = 0;  // Mm.w.d: month 1..12, week 1..5 (5: the last), day 0..6 (Sunday 0)
    int64_t time = 7200;      // local seconds after midnight (may be negative or above a day)
  };
  int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int32_t dst_offset = 0;
  Date start, end;  // daylight saving starts (in standard time) and ends (in daylight time)
};
// Parses a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+0530>-5:30".
Result<ZoneRule> parse_zone_rule(std::string_view text);

class TimeZone {
 public:
  struct Transition {
    int64_t at;      // UTC instant from which offset holds
    int32_t offset;  // seconds east of UTC
  };
  TimeZone(std::string name, std::vector<Transition> transitions, int32_t initial_offset,
           std::optional<ZoneRule> rule);

  const std::string& name() const { return name_; }
  // Seconds east of UTC at the UTC instant t.
  int32_t offset_at(int64_t t) const;

 private:
  std::string name_;
  std::vector<Transition> transitions_;
  int32_t initial_offset_ = 0;
  std::optional<ZoneRule> rule_;
};
using ZonePtr = std::shared_ptr<const TimeZone>;

// Whether name has the shape of a zone name (the file is not looked at).
bool time_zone_name_shape(std::string_view name);
// Reads the zone name from dir (a name of the wrong shape, a missing file or one that is not a
// TZif file is an error).
Result<ZonePtr> load_time_zone(std::string_view name, std::string_view dir = kZoneInfoDir);
// Whether the zone name is valid: of the right shape, and its file opens as TZif.
bool valid_time_zone(std::string_view name, std::string_view dir = kZoneInfoDir);

// Loaded zones by name, each read once; names that failed are remembered too (nullptr), up to a
// bound.
class TimeZoneCache {
 public:
  explicit TimeZoneCache(std::string dir = std::string(kZoneInfoDir)) : dir_(std::move(dir)) {}
  // The zone, or nullptr when the name is not valid.
  ZonePtr find(std::string_view name);

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, ZonePtr, std::less<>> zones_;
};
// The process's cache of the system zone directory.
TimeZoneCache& system_time_zones();

// Calendar arithmetic in a zone, on Unix seconds.
// "YYYY-MM-DD" of the local date of t.
std::string zone_day_text(const TimeZone& zone, int64_t t);
// "YYYYMM" of the local month of t.
std::string zone_month_key(const TimeZone& zone, int64_t t);
// The first instant of the local date of t (its midnight, or the end of a gap over midnight).
int64_t zone_midnight(const TimeZone& zone, int64_t t);
// The first instant of a local date YYYY-MM-DD; 0 for any other text.
int64_t zone_day_start(const TimeZone& zone, std::string_view day);
// The same local wall time n calendar days later (a wall time in a gap moves past it).
int64_t zone_add_days(const TimeZone& zone, int64_t t, int n);
// The local hour of day of t (0..23).
int zone_hour(const TimeZone& zone, int64_t t);
// The UTC instant of a local wall time (seconds of the local calendar as if it were UTC): the
// earlier one when it is ambiguous, the end of the gap when it does not exist.
int64_t zone_from_local(const TimeZone& zone, int64_t wall);

}  // namespace zb::util
