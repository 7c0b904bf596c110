#pragma once
// One site's share of an aggregation pass. The site's events of the pass's window are read once,
// in time order by the (site_id, ts) index and only the values the roll-ups need, and counted in
// memory for every roll-up at once: hourly and daily totals, each day's dimensions, goals and
// funnels, clicks, heat and scroll. The session backfill checks the page views' sessions against
// the session rows; then everything is written as the separate roll-ups write it, each
// (site, day) of the dimensions in one transaction.
//
// The counts are those of the grouped queries of the separate roll-ups, whose rules the memory
// counts follow: visitor and session ids are told apart as the event tables' collation compares
// them (utf8mb4_unicode_ci: letter case, accents and trailing blanks do not count; the database
// hands over each value's weight string), dimension keys as the dimension table keys them
// (utf8mb4_bin: only trailing blanks do not count). A site whose counting would hold more than
// max_entries distinct values and keys is rolled up by the grouped queries instead, so one
// site's memory stays bounded; so do the goals' and funnels' sessions (goal_rollup.h), which are
// counted in shares of the sessions when there are more than their bound, and the backfill's
// check, which is given up for a plain backfill. What the counting holds per value is given up
// once the events are read, before the session rows are.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/database.h"
#include "pipeline/rollup/goal_rollup.h"
#include "pipeline/rollup/traffic_rollup.h"
#include "util/time_zone.h"

namespace zb::pipeline {

// Largest number of distinct values and keys one site's counting holds (some 20 to 60 bytes
// each, so at most some 150 MB for each of the pass's threads).
inline constexpr size_t kMaxSiteTallyEntries = 4'000'000;
// Event rows read per statement. A page and the next one being read are held at once by each of
// the pass's threads (about 1 KB a row as the client hands rows over), so this bounds what a
// pass holds besides its tallies (some 8 MB with four threads).
inline constexpr size_t kSitePassPageRows = 1000;

// What a pass asks of every site.
struct SitePassPlan {
  int64_t now = 0;
  int64_t hourly_start = 0;              // hours from here on (no end)
  bool history_due = false;              // also yesterday and the day before: daily and dimension rows
  bool backfill_due = false;             // the session backfill
  size_t page_rows = kSitePassPageRows;  // event and session rows read per statement
  size_t max_goal_sessions = kMaxGoalSessionsHeld;  // the goals' and funnels' sessions held at once
  // Past days counted again whole, each on its own: its hourly, daily and dimension rows (the
  // days the roll-up closes, and closed days that received late events).
  std::vector<DayWindow> recount_days;
  // Past days among the pass's own whose hours it counts again whole as well, each from its own
  // events (the recount days folded in by fold_counted_days).
  std::vector<DayWindow> hourly_days;
  // The zone of the site's days (nullptr: the server's); its hours stay whole hours of UTC.
  util::ZonePtr zone;
};

// Seconds a pass spent in each of its steps, summed over the sites (bench/aggregate.sh). The
// grouped-query steps count for the sites rolled up that way.
struct PassProfile {
  double list_sites = 0, read = 0, backfill = 0, hourly = 0, daily = 0, dims_today = 0, dims_history = 0,
         goals = 0, heat = 0, recount = 0;
  size_t sites_by_queries = 0;
  size_t sites_skipped = 0;  // left alone: unchanged since their last roll-up (aggregator.h)
  void add(const PassProfile& o);
};

// The plan with the recount days that are among the pass's own past days (yesterday and the day
// before, with the dimension history due) moved to its hourly days: their events are read once,
// with the pass's own, which count their daily and dimension rows anyway.
SitePassPlan fold_counted_days(const SitePassPlan& plan);
// Rolls up one site for a pass (profile, when given, receives the time of each step), the
// recount days last; a recount day the pass counts anyway is counted with it (fold_counted_days).
void rollup_site_in_memory(db::Database& db, int64_t site_id, const SitePassPlan& plan,
                           PassProfile* profile = nullptr, size_t max_entries = kMaxSiteTallyEntries);
// The same by the separate roll-ups and their grouped queries (the recount days folded alike).
void rollup_site_by_queries(db::Database& db, int64_t site_id, const SitePassPlan& plan,
                            PassProfile* profile = nullptr);

}  // namespace zb::pipeline
