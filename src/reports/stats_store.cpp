#include "reports/stats_store.h"

#include <fmt/format.h>

#include "db/convert.h"
#include "reports/report_sql.h"

namespace zb::reports {

namespace {

constexpr std::string_view kDailyTotals = R"sql(
SELECT COALESCE(SUM(pv), 0) AS pv, COALESCE(SUM(uv), 0) AS uv, COALESCE(SUM(ip), 0) AS ip,
       COALESCE(SUM(sessions), 0) AS sessions, COALESCE(SUM(new_visitors), 0) AS new_visitors,
       COALESCE(SUM(returning_visitors), 0) AS returning_visitors,
       COALESCE(SUM(bounce_rate * sessions), 0) AS bounce_weighted,
       COALESCE(SUM(avg_duration * sessions), 0) AS duration_weighted
FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?)sql";

constexpr std::string_view kDailyRows = R"sql(
SELECT day, pv, uv, ip, sessions FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?
ORDER BY day)sql";

constexpr std::string_view kDailyFigureRows = R"sql(
SELECT day, pv, uv, ip, sessions, new_visitors, returning_visitors, bounce_rate, avg_duration
FROM zb_stats_daily
WHERE site_id = ? AND day >= ? AND day <= ? AND bots_excluded = ?
ORDER BY day)sql";

constexpr std::string_view kHourlyRows = R"sql(
SELECT hour_ts, pv, uv_approx, ip_approx, sessions FROM zb_stats_hourly
WHERE site_id = ? AND hour_ts >= ? AND hour_ts < ? AND bots_excluded = ?
ORDER BY hour_ts)sql";

constexpr std::string_view kDailyRow = R"sql(
SELECT pv, uv FROM zb_stats_daily WHERE site_id = ? AND day = ? AND bots_excluded = ?)sql";

// The order is that of idx_site_type_day (site_id, dim_type, day, dim_key, pv, uv), which holds
// every column read. Grouping the keys here would put the rows through a temporary table of
// 500-character keys, several times dearer than the read itself.
constexpr std::string_view kDimDayRows = R"sql(
SELECT dim_key, pv, uv FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ?
ORDER BY day, dim_key
LIMIT ?)sql";

// The same grouped by the database, for ranges of more rows than the server sums. {limit} is
// empty or " LIMIT ?".
constexpr std::string_view kDimRanking = R"sql(
SELECT dim_key, SUM(pv) AS pv, SUM(uv) AS uv FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ?
GROUP BY dim_key
ORDER BY pv DESC, dim_key{limit})sql";

constexpr std::string_view kDimDays = R"sql(
SELECT DISTINCT CAST(day AS CHAR) AS day FROM zb_stats_dim_daily
WHERE site_id = ? AND dim_type = ? AND day >= ? AND day <= ?)sql";

}  // namespace

Result<db::Row> daily_totals(db::Database& database, int64_t site_id, const std::string& from,
                             const std::string& to, bool bots_excluded) {
  auto row = database.GetRowPrepared(kDailyTotals, {site_id, from, to, bots_flag(bots_excluded)});
  if (!row) return std::unexpected(row.error());
  return row->value_or(db::Row{});
}

Result<db::Rows> daily_rows(db::Database& database, int64_t site_id, const std::string& from,
                            const std::string& to, bool bots_excluded) {
  return database.GetAllPrepared(kDailyRows, {site_id, from, to, bots_flag(bots_excluded)});
}

Result<db::Rows> daily_figure_rows(db::Database& database, int64_t site_id, const std::string& from,
                                   const std::string& to, bool bots_excluded) {
  return database.GetAllPrepared(kDailyFigureRows, {site_id, from, to, bots_flag(bots_excluded)});
}

Result<db::Rows> hourly_rows(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                             bool bots_excluded) {
  return database.GetAllPrepared(kHourlyRows, {site_id, start, end, bots_flag(bots_excluded)});
}

Result<std::optional<db::Row>> daily_row(db::Database& database, int64_t site_id, const std::string& day,
                                         bool bots_excluded) {
  return database.GetRowPrepared(kDailyRow, {site_id, day, bots_flag(bots_excluded)});
}

Result<db::Rows> dim_day_rows(db::Database& database, int64_t site_id, const std::string& from,
                              const std::string& to, const std::string& type, size_t max_rows) {
  return database.GetAllPrepared(kDimDayRows, {site_id, type, from, to, static_cast<int64_t>(max_rows)});
}

Result<db::Rows> dim_ranking(db::Database& database, int64_t site_id, const std::string& from,
                             const std::string& to, const std::string& type, int64_t limit) {
  db::Args args = {site_id, type, from, to};
  if (limit > 0) args.emplace_back(limit);
  return database.GetAllPrepared(fmt::format(kDimRanking, fmt::arg("limit", limit > 0 ? " LIMIT ?" : "")),
                                 args);
}

Result<std::set<std::string>> dim_days(db::Database& database, int64_t site_id, const std::string& type,
                                       const std::string& from, const std::string& to) {
  auto rows = database.GetAllPrepared(kDimDays, {site_id, type, from, to});
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> days;
  for (const auto& r : *rows) days.insert(db::toStr(r["day"]));
  return days;
}

}  // namespace zb::reports
