#pragma once
// Today's goal conversions and funnel step counts of one site, recomputed from the raw events on
// every pass of the aggregation worker and written to zb_goal_stats_daily and
// zb_funnel_stats_daily, with and without bot traffic.
#include <cstdint>
#include <string>

#include "db/database.h"

namespace zb::pipeline {

// Rows read from the event tables per page while matching.
inline constexpr size_t kGoalScanPageRows = 2000;

// Both roll-ups for today (from local midnight, no end), bots excluded first, then all traffic,
// from one read of the events.
void aggGoalsAndFunnels(db::Database& db, int64_t site_id);
// The same for the local day of `now` (the aggregation pass hands over its own time).
void aggGoalsAndFunnels(db::Database& db, int64_t site_id, int64_t now);
// The same on the process-wide handle (nothing without one).
void aggGoalsAndFunnels(int64_t site_id);

// One goal row per live goal of the site for the day: distinct sessions with a matching event
// since start, and the site's session rows (and their distinct visitors) started since start.
// Nothing is written when the site has no live goal or the events cannot be read.
void aggGoalsForDay(db::Database& db, int64_t site_id, int64_t start, const std::string& day,
                    bool bots_excluded);
// One row per step of every live funnel (at most 8 steps; funnels whose steps do not decode or
// have fewer than two are skipped): sessions whose events since start met the steps in order.
void aggFunnelsForDay(db::Database& db, int64_t site_id, int64_t start, int64_t day_int, bool bots_excluded);

}  // namespace zb::pipeline
