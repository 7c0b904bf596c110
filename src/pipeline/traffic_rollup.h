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

namespace zb::pipeline {

// Longest dimension key stored; longer values are cut to their first bytes (whole characters).
inline constexpr size_t kDimKeyMaxBytes = 500;

// The local day that holds t: [local midnight, next local midnight) and its date YYYY-MM-DD.
struct DayWindowInfo {
  int64_t start = 0;
  int64_t end = 0;
  std::string day;
};
DayWindowInfo dayWindow(int64_t t);
// Midnight of t's local date.
int64_t localDayStart(int64_t t);

// One dimension roll-up of a pass: its dim_type and the query yielding dim_key, pv and uv rows.
// The query's placeholders are, in order, those of the FROM fragment it is given (event queries
// only), then site, start and end.
struct dimQuery {
  std::string dimType;
  std::string sql;
  bool eventRows = true;  // reads the event tables (false: the session rows)
};
// The five bots-excluded queries (page, search_keyword, event, entry, exit) or the six
// all-traffic ones (channel, page_all, search_keyword_all, event_all, entry_all, exit_all), over
// the given FROM fragment of the event tables (alias e).
std::vector<dimQuery> dim_queries(bool bots_excluded, const std::string& events_from);

// Hours from `since` on (no upper bound) that have events: pv, distinct visitors and sessions of
// the events, distinct addresses of the sessions started in the hour.
void aggHourly(db::Database& db, int64_t site_id, int64_t since, bool bots_excluded);
// Today, yesterday and the day before (local calendar days of now): one row each, zeros for a
// day without events.
void aggDaily(db::Database& db, int64_t site_id, bool bots_excluded, int64_t now);
// Every dimension type of the flag for the window [start, end) of `day`: each type's rows of the
// day are deleted and written again inside one transaction; a type whose query fails keeps its
// stored rows.
void aggDims(db::Database& db, int64_t site_id, int64_t start, int64_t end, const std::string& day,
             bool bots_excluded);

}  // namespace zb::pipeline
