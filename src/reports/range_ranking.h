#pragma once
// The ranking of one dimension type over a day range, read so that it costs about what it shows,
// not what the site holds: whole months and whole weeks of the range from the pre-grouped period
// rows (zb_stats_dim_period) where the roll-up keeps them, the other days from the daily rows
// (zb_stats_dim_daily), and, for a ranking with live counts, the days the roll-up has not covered
// from the raw rows instead of their stored rows. A part with few keys is read whole in key order;
// of a part with many, only its most viewed keys are read (an index in the order of page views,
// of the daily rows and of the period rows alike), and the keys that could still reach the
// ranking are then looked up in every part, until the rows shown are provably the plain sums over
// all the parts: the figures equal those of the daily rows (and the live counts). No statement
// sorts or groups rows in a temporary table.
//
// What the period rows promise (written by the roll-up, read here):
// - A row (site_id, dim_type, period, start_day, dim_key, pv, uv) covers period 'w', the seven
//   days from the Monday start_day, or 'm', the calendar month from its 1st start_day; days are
//   the site's days as the daily rows key them, YYYY-MM-DD.
// - The period's mark for a type T is the row (site_id, '*', period, start_day, dim_key = T) with
//   pv = uv = 0. While it exists, the period's rows of type T hold for every key the sums of pv
//   and of uv of the site's daily rows of type T and that key over all the period's days (a key
//   whose sums are 0 may have no row), at every commit: the roll-up writes the mark in the
//   transaction that makes the rows whole (built from the daily rows, or kept from the period's
//   first day on), and changes a period's rows in the same transaction as the daily rows they sum.
//   A type with no row in the period gets its mark too (that is how "none" is told from "not
//   built"). A mark is removed before, or with, any change that breaks the sums.
// - Without the mark, the reports read the period's days from the daily rows.
// - A marked period is read from its rows only when the roll-up covers every one of its days
//   (pipeline::RollupCoverage::covers): a day marked for a recount, today while the roll-up is not
//   current or a day after today sends the period's covered days to the daily rows, and, for a
//   ranking with live counts, the others to the raw rows.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/database.h"
#include "pipeline/rollup_state.h"
#include "reports/report_scope.h"
#include "util/error.h"

namespace zb::reports {

// One ranked value: dim_key and its counts.
struct RankRow {
  std::string dim_key;
  int64_t pv = 0;
  int64_t uv = 0;
};

// The dimension type of a period's mark (its key names the type it vouches for).
inline constexpr std::string_view kPeriodMarkType = "*";

// Live counts of the window [start, end) of some days: dim_key, pv, uv rows, most pv first, at
// most limit.
using LiveRanking = std::function<Result<db::Rows>(int64_t start, int64_t end, int64_t limit)>;

// Where a ranking's live counts come from and which days they stand for (their stored rows are
// then not read).
struct LiveSource {
  std::function<bool(const std::string& day)> reads_day;
  LiveRanking rows;
};

// The days the roll-up does not cover counted by rows.
LiveSource uncovered_days(const ReportScope& s, LiveRanking rows);

// The roll-up's reach for the scope's site at the scope's moment (read once per scope; nothing
// covered when it cannot be read, which is logged).
const pipeline::RollupCoverage& rollup_coverage(const ReportScope& s);

// The ranking of the type over the scope's days, most pv first and equal pv in key order (as
// the dimension table tells keys apart), at most limit rows (0: all). Without live every day
// comes from the stored rows. The live counts of a window are taken as complete up to some
// 20,000 keys.
Result<std::vector<RankRow>> read_ranking(const ReportScope& s, const std::string& type, int64_t limit,
                                          const LiveSource* live);

}  // namespace zb::reports
