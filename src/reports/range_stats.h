#pragma once
// Range statistics of the dashboard: the key figures of a site's day range and its traffic trend
// (per hour for one day, per day for a range). The figures come from the worker's roll-ups
// (zb_stats_daily, zb_stats_hourly). The part of the range the roll-up does not cover (from its
// first such day on: today while the roll-up is not current, the days of a lagging or stopped
// worker, closed days that received late events; pipeline/rollup_state.h) is also counted live
// from the raw events and the sessions, and per count the larger value wins (for the key figures
// over that window, for the trends per day and per hour), so a lagging or stopped worker never
// hides traffic; with nothing covered that is the whole range. While the roll-up is current,
// today comes from its rows as well (as of its last pass), so a healthy worker leaves these
// figures no raw event to read, however busy the site's day. The live counts cost what the
// roll-up has not covered, not the range. Nothing is cached and no failure reaches the caller: a
// failed query contributes nothing (and leaves a log line).
//
// Days and "today" are those of the site's time zone (zone; nullptr: the server's), as the
// roll-up counts them; hours are whole hours of UTC (hour_ts), shown at the site's local time.
// `now` (0: the clock) is the moment the roll-up's currency is judged at.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/value.h"
#include "tmpl/value.h"
#include "util/json.h"
#include "util/time_zone.h"

namespace zb::reports {

// Live counts of one window [start, end).
struct rangeLiveStats {
  bool OK = false;  // the sessions query or the events query produced its row
  int64_t PV = 0;
  int64_t UV = 0;
  int64_t IP = 0;
  int64_t Sessions = 0;  // the larger of session rows and distinct session ids of page views
  int64_t Bounces = 0;
  int64_t NewVisitors = 0;
  double AvgDuration = 0;
};

// The key-figure block (KPI): a map of exactly these keys.
struct DashboardKPI {
  int64_t pv = 0;
  int64_t uv = 0;
  int64_t ip = 0;
  int64_t sessions = 0;
  std::string bounce_rate = "0.0%";
  double avg_duration = 0;  // seconds
  int64_t new_visitors = 0;
  int64_t returning_visitors = 0;
};

struct DailyTrendRow {
  std::string day;  // YYYY-MM-DD
  int64_t pv = 0, uv = 0, ip = 0, sessions = 0;
};

struct HourlyTrendRow {
  int64_t hour_ts = 0;  // start of the hour, a multiple of 3600
  std::string hour;     // its local wall time "HH:MM" in the site's zone
  int64_t pv = 0, uv_approx = 0, ip_approx = 0, sessions = 0;
};

// All zero with OK false without a database, for a site id below 1 or an empty window.
rangeLiveStats loadLiveRangeStats(db::Database* db, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded);
// The days are those of a clamped day range (YYYY-MM-DD, both inclusive).
DashboardKPI resolveDashboardKPI(db::Database* db, int64_t site_id, const std::string& from,
                                 const std::string& to, bool bots_excluded,
                                 const util::TimeZone* zone = nullptr, int64_t now = 0);
// Days with data in any source, ascending; no zero rows are filled in.
std::vector<DailyTrendRow> loadDailyTrend(db::Database* db, int64_t site_id, const std::string& from,
                                          const std::string& to, bool bots_excluded,
                                          const util::TimeZone* zone = nullptr, int64_t now = 0);
// Hours of the day with data in any source, ascending; a day without data gives an empty list.
std::vector<HourlyTrendRow> loadHourlyTrend(db::Database* db, int64_t site_id, const std::string& day,
                                            bool bots_excluded, const util::TimeZone* zone = nullptr,
                                            int64_t now = 0);

// A value above 1 is a percentage already, anything else a fraction: "%.1f%%".
std::string formatBounceRatePct(double v);

// Readers of row values: a time value gives its local date YYYY-MM-DD, anything else its text.
std::string toDayStr(const db::Value& v);
// Integers as they are, floats truncated, text trimmed and read as a base-10 integer; else 0.
int64_t toInt64Any(const db::Value& v);
// Numbers converted, text trimmed and read as a decimal number; else 0.
double toFloatAny(const db::Value& v);

// The block and the rows as JSON (maps: keys in ascending order) and as template values.
Json kpi_json(const DashboardKPI& k);
tmpl::Value kpi_value(const DashboardKPI& k);
Json hourly_json(const std::vector<HourlyTrendRow>& rows);
// Every hour (hour_ts, hour) of a day's window [start, end) in the zone, for the chart's axis:
// whole hours of UTC from the one that holds start, labelled with the site's local time.
tmpl::Value hour_slots_value(int64_t start, int64_t end, const util::TimeZone* zone);
tmpl::Value hourly_value(const std::vector<HourlyTrendRow>& rows);
tmpl::Value daily_value(const std::vector<DailyTrendRow>& rows);

}  // namespace zb::reports
