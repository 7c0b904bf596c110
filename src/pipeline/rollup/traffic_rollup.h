#pragma once
// The traffic roll-ups of the aggregation worker: hourly totals (zb_stats_hourly), daily totals
// (zb_stats_daily) and daily dimension rankings (zb_stats_dim_daily), each recomputed whole from
// the raw event rows and the session rows of its window and written over what is stored, once
// with bot traffic left out (bots_excluded 1, dimension types without "_all") and once with all
// traffic.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"
#include "util/time_zone.h"

namespace zb::pipeline {

// Longest dimension key stored; longer values are cut to their first bytes (whole characters).
inline constexpr size_t kDimKeyMaxBytes = 500;

// The local day that holds t: [local midnight, next local midnight) and its date YYYY-MM-DD, in
// the site's zone (nullptr: the server's; pipeline/site_zone.h).
struct DayWindow {
  int64_t start = 0;
  int64_t end = 0;
  std::string day;
};
DayWindow dayWindow(int64_t t, const util::TimeZone* zone = nullptr);
// Midnight of t's local date.
int64_t localDayStart(int64_t t);

// One dimension query of a pass: it reads the window once and yields rows of kind, dim_key and
// the figures of both flavours (pv, uv, and pv_nobot, uv_nobot, rows_nobot for the non-bot
// rows); each kind is the dim_type of the bots-excluded flavour (none for the channel) and that
// of all traffic. The query's placeholders are, in order, those of the FROM fragment it is given
// (event queries only), then site, start and end.
struct DimKind {
  int64_t kind = 0;
  std::string bots_excluded_type;
  std::string all_type;
};
struct dimQuery {
  std::string sql;
  bool event_rows = true;  // reads the event tables (false: the session rows)
  std::vector<DimKind> kinds;
};
// The event query (page, search_keyword, event, channel) over the given FROM fragment of the event
// tables (alias e), and the session query (entry, exit).
std::vector<dimQuery> dim_queries(const std::string& events_from);

// The figures of a group of events (an hour, a day, a dimension key) in one flavour: page views,
// distinct visitors and distinct sessions (dimensions: the count of the type, distinct visitors).
struct EventFigures {
  int64_t pv = 0, uv = 0, sessions = 0;
};
// Both flavours of a group: all traffic, and the rows with is_bot 0 (rows_nobot of them).
struct GroupFigures {
  EventFigures all, nobot;
  int64_t rows_nobot = 0;
  const EventFigures& of(bool bots_excluded) const { return bots_excluded ? nobot : all; }
};
struct HourFigures {
  int64_t hour_ts = 0;
  GroupFigures figures;
};
// One key of a dimension query's kind (DimKind::kind).
struct DimFigures {
  int64_t kind = 0;
  std::string key;
  GroupFigures figures;
};

// The days a pass writes: today and, when `with_past_days`, yesterday and the day before (local
// calendar days of now in the zone), today first.
std::vector<DayWindow> pass_days(int64_t now, bool with_past_days, const util::TimeZone* zone = nullptr);

// Each roll-up reads its window once and writes both flavours: bots excluded, then all traffic.
// Hours from `since` on (no upper bound) that have events: pv, distinct visitors and sessions of
// the events, distinct addresses of the sessions started in the hour (an hour whose events are
// all bots has no bots-excluded row).
// until, when above 0, ends the window (hours before it).
void aggHourly(db::Database& db, int64_t site_id, int64_t since, int64_t until = 0);
// Today, yesterday and the day before (local calendar days of now): one row each, zeros for a
// day without events; with_past_days false: today alone.
void aggDaily(db::Database& db, int64_t site_id, int64_t now, bool with_past_days = true,
              const util::TimeZone* zone = nullptr);
// The same for consecutive days, the latest first (at most three; one is any day).
void agg_days(db::Database& db, int64_t site_id, const std::vector<DayWindow>& days);
// Every dimension type for the window [start, end) of `day`: the types' rows of the day are
// deleted and written again inside one transaction; the types of a query that fails keep their
// stored rows.
void aggDims(db::Database& db, int64_t site_id, int64_t start, int64_t end, const std::string& day);

// The writing halves of the three roll-ups, for figures counted elsewhere (the pass counts them
// in one read of the events). Each reads the session rows it needs itself.
// The hours' rows, with the addresses of the sessions started in each hour since `since` (and
// before until, when above 0).
void write_hourly(db::Database& db, int64_t site_id, int64_t since, const std::vector<HourFigures>& hours,
                  int64_t until = 0);
// The figures of the session rows started in a day, in one flavour: rows, bounces (bounce 1), new
// visitors (is_new_visitor 1), distinct non-empty addresses, and the average duration as the
// database's AVG gives it (0 without rows).
struct SessionDayFigures {
  int64_t rows = 0, bounces = 0, new_visitors = 0, ip = 0;
  double avg_duration = 0;
};
struct SessionDay {
  SessionDayFigures all, nobot;
  const SessionDayFigures& of(bool bots_excluded) const { return bots_excluded ? nobot : all; }
};
// One row per day (today first, as pass_days gives them) with the figures of the session rows
// started in it (sessions[i] of days[i] when given, else read from the session rows); events[i]
// are the event figures of days[i].
void write_daily(db::Database& db, int64_t site_id, const std::vector<DayWindow>& days,
                 const std::vector<GroupFigures>& events, const std::vector<SessionDay>* sessions = nullptr);
// Every dimension type of the day: the event kinds from `events` (an error keeps their stored
// rows), entry and exit pages from `sessions` when given (kind 1 entry, 2 exit, keys in the
// dimension table's order), else from the session rows started in the window.
void write_dims(db::Database& db, int64_t site_id, const DayWindow& window,
                const Result<std::vector<DimFigures>>& events,
                const std::vector<DimFigures>* sessions = nullptr);

}  // namespace zb::pipeline
