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

// One dimension query of a pass: it reads the window once and yields rows of kind, dim_key and
// the figures of both flavours (pv, uv, and pv_nobot, uv_nobot, rows_nobot for the non-bot
// rows); each kind is the dim_type of the bots-excluded flavour (none for the channel) and that
// of all traffic. The query's placeholders are, in order, those of the FROM fragment it is given
// (event queries only), then site, start and end.
struct dimKind {
  int64_t kind = 0;
  std::string nobotType;
  std::string allType;
};
struct dimQuery {
  std::string sql;
  bool eventRows = true;  // reads the event tables (false: the session rows)
  std::vector<dimKind> kinds;
};
// The event query (page, search_keyword, event, channel) over the given FROM fragment of the event
// tables (alias e), and the session query (entry, exit).
std::vector<dimQuery> dim_queries(const std::string& events_from);

// Each roll-up reads its window once and writes both flavours: bots excluded, then all traffic.
// Hours from `since` on (no upper bound) that have events: pv, distinct visitors and sessions of
// the events, distinct addresses of the sessions started in the hour (an hour whose events are
// all bots has no bots-excluded row).
void aggHourly(db::Database& db, int64_t site_id, int64_t since);
// Today, yesterday and the day before (local calendar days of now): one row each, zeros for a
// day without events.
void aggDaily(db::Database& db, int64_t site_id, int64_t now);
// Every dimension type for the window [start, end) of `day`: each type's rows of the day are
// deleted and written again inside one transaction; the types of a query that fails keep their
// stored rows.
void aggDims(db::Database& db, int64_t site_id, int64_t start, int64_t end, const std::string& day);

}  // namespace zb::pipeline
