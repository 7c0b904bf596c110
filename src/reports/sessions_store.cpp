/*
 * Runs the reports' SQL over zb_sessions and hands back raw rows. Each query is a constant text
 * with {bots} and {path} holes. rows_of fills those holes and binds site, start and end first,
 * then any extra arguments such as the limit. The public functions only pick a text and its
 * extras. live_session_totals narrows the result to one row and online_visitors narrows it to one
 * count. No state is kept between calls, and each call runs one prepared statement.
 */
#include "reports/sessions_store.h"

#include "db/convert.h"
#include "reports/report_sql.h"

namespace zb::reports {

namespace {

// Placeholders: site, start, end, then the query's own. {bots}: the bot filter or nothing;
// {path}: landing_path or exit_path.
using SessionSql = util::SqlText<"bots", "path">;

// COALESCE turns the NULL that SUM and AVG give over an empty window into 0. SUM(bounce = 1) adds
// the 1 or 0 of each comparison. NULLIF maps an empty ip_hash to NULL, which COUNT(DISTINCT)
// skips.
constexpr std::string_view kLiveSessionTotals = R"sql(
SELECT COUNT(*) AS sessions, COALESCE(SUM(bounce = 1), 0) AS bounces,
       COALESCE(AVG(duration_sec), 0) AS avg_duration, COALESCE(SUM(is_new_visitor = 1), 0) AS new_visitors,
       COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots})sql";

// There is no ORDER BY, so the days come back in whatever order the grouping gives. Callers must
// not rely on that order.
constexpr std::string_view kLiveSessionsByDay = R"sql(
SELECT DATE(FROM_UNIXTIME(started_at)) AS day, COUNT(*) AS sessions,
       COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip, COALESCE(SUM(bounce = 1), 0) AS bounces,
       COALESCE(AVG(duration_sec), 0) AS avg_duration, COALESCE(SUM(is_new_visitor = 1), 0) AS new_visitors
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots}
GROUP BY day)sql";

// Integer division floors started_at to the start of its hour: 7265 DIV 3600 is 2, times 3600
// gives 7200. There is no ORDER BY here either.
constexpr std::string_view kLiveSessionsByHour = R"sql(
SELECT started_at DIV 3600 * 3600 AS hour_ts, COUNT(*) AS sessions
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots}
GROUP BY hour_ts)sql";

// The final ? is the limit. It is bound after site, start and end through rows_of's extra list.
constexpr std::string_view kDeviceSplit = R"sql(
SELECT CASE WHEN device = '' THEN 'unknown' ELSE device END AS dim_key, COUNT(*) AS pv
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots}
GROUP BY dim_key
ORDER BY pv DESC
LIMIT ?)sql";

// {path} occurs twice and both places get the same column name. session_paths only ever passes
// landing_path or exit_path.
constexpr std::string_view kSessionPaths = R"sql(
SELECT {path} AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT visitor_id) AS uv
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots} AND {path} <> ''
GROUP BY dim_key
ORDER BY pv DESC
LIMIT ?)sql";

// The index range of the window, read from its end: left to itself the planner walks the site's
// sessions from the newest back, through every session after the window (all of today's, for a
// past day of a busy site).
constexpr std::string_view kSessionList = R"sql(
SELECT * FROM zb_sessions FORCE INDEX (idx_site_started)
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots}
ORDER BY started_at DESC
LIMIT ?)sql";

// Only site and since are bound. There is no upper bound, so any session whose heartbeat is at or
// after since counts.
constexpr std::string_view kOnlineVisitors = R"sql(
SELECT COUNT(DISTINCT visitor_id) FROM zb_sessions
WHERE site_id = ? AND last_heartbeat_at >= ?{bots})sql";

// The arguments are bound in the order site, start, end, then extra. This matches every text
// above, where the extra limit is the last ?. path defaults to empty for texts without {path}.
Result<db::Rows> rows_of(db::Database& database, SessionSql sql, int64_t site_id, int64_t start, int64_t end,
                         bool bots_excluded, std::initializer_list<db::Value> extra = {},
                         std::string_view path = "") {
  return database.GetAllPrepared(sql.place(bots_filter(bots_excluded, ""), path),
                                 with_args({site_id, start, end}, extra));
}

}  // namespace

Result<db::Row> live_session_totals(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded) {
  // An error from the query is passed on unchanged.
  auto rows = rows_of(database, kLiveSessionTotals, site_id, start, end, bots_excluded);
  if (!rows) return std::unexpected(rows.error());
  // An aggregate without GROUP BY yields one row even over no sessions. The empty check still
  // returns an empty Row rather than reading front() of nothing.
  return rows->empty() ? db::Row{} : std::move(rows->front());
}

Result<db::Rows> live_sessions_by_day(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                      bool bots_excluded) {
  return rows_of(database, kLiveSessionsByDay, site_id, start, end, bots_excluded);
}

Result<db::Rows> live_sessions_by_hour(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                       bool bots_excluded) {
  return rows_of(database, kLiveSessionsByHour, site_id, start, end, bots_excluded);
}

Result<db::Rows> device_split(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                              bool bots_excluded, int64_t limit) {
  return rows_of(database, kDeviceSplit, site_id, start, end, bots_excluded, {limit});
}

Result<db::Rows> session_paths(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                               bool bots_excluded, bool exits, int64_t limit) {
  // The bool chooses which column fills both {path} places.
  return rows_of(database, kSessionPaths, site_id, start, end, bots_excluded, {limit},
                 exits ? "exit_path" : "landing_path");
}

Result<db::Rows> session_list(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                              bool bots_excluded, int64_t limit) {
  return rows_of(database, kSessionList, site_id, start, end, bots_excluded, {limit});
}

Result<int64_t> online_visitors(db::Database& database, int64_t site_id, int64_t since, bool bots_excluded) {
  // place_sql is used here instead of rows_of because this query binds only site and since, with
  // no start or end.
  auto v = database.GetOnePrepared(place_sql(kOnlineVisitors, "", bots_excluded, ""), {site_id, since});
  if (!v) return std::unexpected(v.error());
  // A missing value (no row or NULL) becomes 0. Otherwise the single column is converted to int64.
  return v->has_value() ? db::toInt64(**v) : 0;
}

}  // namespace zb::reports
