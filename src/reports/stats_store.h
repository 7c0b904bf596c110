#pragma once
// All SQL of the statistics tables as the reports read them: daily totals (zb_stats_daily),
// hourly totals (zb_stats_hourly), daily dimension rankings (zb_stats_dim_daily) and the rankings
// of whole weeks and months (zb_stats_dim_period; what its rows and marks promise is in
// reports/range_ranking.h). Days are
// text YYYY-MM-DD compared as text, both ends inclusive; bots_excluded is 1 with the bot switch
// on and 0 with it off.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

// One row: the sums pv, uv, ip, sessions, new_visitors, returning_visitors over the days, and
// bounce_weighted / duration_weighted, the sums of bounce_rate and avg_duration each multiplied
// by the day's sessions (0 without rows).
Result<db::Row> daily_totals(db::Database& db, int64_t site_id, const std::string& from,
                             const std::string& to, bool bots_excluded);
// day, pv, uv, ip, sessions of each stored day, ascending by day.
Result<db::Rows> daily_rows(db::Database& db, int64_t site_id, const std::string& from, const std::string& to,
                            bool bots_excluded);
// day, pv, uv, ip, sessions, new_visitors, returning_visitors, bounce_rate, avg_duration of each
// stored day, ascending by day.
Result<db::Rows> daily_figure_rows(db::Database& db, int64_t site_id, const std::string& from,
                                   const std::string& to, bool bots_excluded);
// hour_ts, pv, uv_approx, ip_approx, sessions of the stored hours in [start, end), ascending.
Result<db::Rows> hourly_rows(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                             bool bots_excluded);
// pv, uv of the stored row of one day, or nothing when the worker has not written it.
Result<std::optional<db::Row>> daily_row(db::Database& db, int64_t site_id, const std::string& day,
                                         bool bots_excluded);
// day, dim_key, pv, uv of the stored rows of one dimension type in the days, by day and within a
// day by key, at most max_rows: read from the covering index alone, with no temporary table and
// no sort (the rankings sum them, reports/range_ranking.h).
Result<db::Rows> dim_day_rows(db::Database& db, int64_t site_id, const std::string& from,
                              const std::string& to, const std::string& type, size_t max_rows);
// dim_key, pv, uv of one day's rows of the type, most pv first, at most limit (no order among
// equal pv), from an index in that order.
Result<db::Rows> dim_day_top(db::Database& db, int64_t site_id, const std::string& day,
                             const std::string& type, int64_t limit);
// dim_key, pv, uv of one day's rows of the type with one of the keys (as the table tells keys
// apart).
Result<db::Rows> dim_day_keys(db::Database& db, int64_t site_id, const std::string& day,
                              const std::string& type, const std::vector<std::string>& keys);

// The periods ('w' or 'm') starting in [from, to] whose rows of the type are marked whole: pairs
// of period and first day.
Result<std::set<std::pair<char, std::string>>> period_marks(db::Database& db, int64_t site_id,
                                                            const std::string& type, const std::string& from,
                                                            const std::string& to);
// dim_key, pv, uv of one period's rows of the type in key order, at most max_rows (from the
// primary key alone: no sort).
Result<db::Rows> period_rows(db::Database& db, int64_t site_id, const std::string& type, char period,
                             const std::string& start_day, size_t max_rows);
// The same, most pv first, at most limit (no order among equal pv), from an index in that order.
Result<db::Rows> period_top(db::Database& db, int64_t site_id, const std::string& type, char period,
                            const std::string& start_day, int64_t limit);
// The same for the keys given (as the table tells keys apart).
Result<db::Rows> period_keys(db::Database& db, int64_t site_id, const std::string& type, char period,
                             const std::string& start_day, const std::vector<std::string>& keys);

// The days of [from, to] with a stored row of the dimension type.
Result<std::set<std::string>> dim_days(db::Database& db, int64_t site_id, const std::string& type,
                                       const std::string& from, const std::string& to);

}  // namespace zb::reports
