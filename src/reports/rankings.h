#pragma once
// Ranking rows of the sources, pages and events reports and of the dashboard's devices: one
// dimension of the roll-up summed over the days of the range (reports/range_ranking.h), with the
// days the roll-up has not covered counted live from the raw events and the sessions where a
// report has live counts, and the entry and exit pages of such days rebuilt from page views when
// the sessions table has nothing for them either. A ranking the roll-up has counted is the
// answer, also when it is empty.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "reports/range_ranking.h"
#include "reports/report_scope.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace zb::reports {

// The bucket of a traffic channel: "bot", "search" (organic search) or "human" (every other).
std::string channel_bucket(std::string_view channel);

// The dimension type read for a report: the plain type with bots left out, "<type>_all" with
// all traffic; "channel" always counts all traffic.
std::string dim_type(std::string_view base, bool exclude_bots);
// A dimension of the roll-up summed over the days of the range, most pv first and equal pv in key
// order, at most limit (0: all), every day from its stored rows; a failed query gives no rows.
std::vector<RankRow> load_dim(const ReportScope& s, std::string_view base, int64_t limit);
std::vector<RankRow> rank_rows(const db::Rows& rows);
// The same with the days the roll-up does not cover counted by live over their windows instead
// (a new site: the whole range); when the stored rows cannot be read, live counts the whole
// range. A failure is logged as "[reports] <what>: <error>" and gives no rows.
std::vector<RankRow> load_dim_or_live(const ReportScope& s, std::string_view base, int64_t limit,
                                      std::string_view what, const LiveRanking& live);
// Rows as template values with the keys dim_key, pv, uv.
tmpl::Value rank_value(const std::vector<RankRow>& rows);

// The device split (dim_key the device, "unknown" when the session names none; pv its sessions),
// most first, at most limit: from the roll-up's device rows for the days it holds them, from the
// session rows for every other day.
std::vector<RankRow> load_devices(const ReportScope& s, int64_t limit);

// Entry and exit pages (at most 30 each): the roll-up for the days it covers; for the others the
// sessions table, or, for a list it has nothing of, rebuilt from their page views.
std::pair<std::vector<RankRow>, std::vector<RankRow>> loadEntryExitDims(const ReportScope& s);
// Both lists rebuilt from at most 20,000 page views of the scope's window, ordered by session id
// and time: a session's first page is its entry, its last its exit.
std::pair<std::vector<RankRow>, std::vector<RankRow>> deriveEntryExitFromEvents(const ReportScope& s);

// One path's sessions and distinct visitors.
struct pathAgg {
  int64_t pv = 0;
  std::set<std::string> visitors;
};
// Most sessions first, equal counts by path in byte order; at most limit (0 or less: all).
std::vector<RankRow> topPathAggs(const std::map<std::string, pathAgg>& aggs, int64_t limit);

}  // namespace zb::reports
