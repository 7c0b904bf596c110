/*
 * Live report queries over a site's raw events, for the days the roll-up does not cover. Each
 * query's {from} becomes the window query that site_events builds from the listed columns, and
 * {bots} becomes the bot filter or nothing through place_sql. rows_over puts the arguments in a
 * fixed order: window arguments, site, start, an optional end, then extras such as the limit.
 * Aggregate queries that return one row go through one_row.
 */
#include "reports/events_store.h"

#include <string>
#include <vector>

#include "reports/report_sql.h"

namespace zb::reports {

namespace {

// {from}: the site's events of the window (alias e), whose arguments come first; then site,
// start and, where the query has an end, end. {bots}: the bot filter or nothing. Dimension keys
// are grouped byte-exactly, as the roll-up keys them.

constexpr std::string_view kLiveEventTotals = R"sql(
SELECT COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv,
       COUNT(DISTINCT NULLIF(e.session_id, '')) AS sessions
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type = 'pageview')sql";

// Every event of the window forms day rows, but only pageviews are counted, so a day with only
// other events shows zeros; DATE(FROM_UNIXTIME()) groups by the database session's time zone.
constexpr std::string_view kLiveEventsByDay = R"sql(
SELECT DATE(FROM_UNIXTIME(e.ts)) AS day, SUM(e.event_type = 'pageview') AS pv,
       COUNT(DISTINCT CASE WHEN e.event_type = 'pageview' THEN e.visitor_id END) AS uv,
       COUNT(DISTINCT CASE WHEN e.event_type = 'pageview' THEN NULLIF(e.session_id, '') END) AS sessions
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots}
GROUP BY day)sql";

// Hours are bucketed by integer division; for example, ts 7322 gives 7322 DIV 3600 = 2, times 3600
// = 7200.
constexpr std::string_view kLiveEventsByHour = R"sql(
SELECT e.ts DIV 3600 * 3600 AS hour_ts, SUM(e.event_type = 'pageview') AS pv,
       COUNT(DISTINCT CASE WHEN e.event_type = 'pageview' THEN e.visitor_id END) AS uv_approx,
       COUNT(DISTINCT CASE WHEN e.event_type = 'pageview' THEN NULLIF(e.session_id, '') END) AS sessions
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots}
GROUP BY hour_ts)sql";

// Pageviews with an empty path are left out; the limit is the last argument.
constexpr std::string_view kLivePages = R"sql(
SELECT e.path COLLATE utf8mb4_bin AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type = 'pageview' AND e.path <> ''
GROUP BY dim_key
ORDER BY pv DESC
LIMIT ?)sql";

// Any of the three event types counts as a custom event; unnamed events are left out.
constexpr std::string_view kLiveCustomEvents = R"sql(
SELECT e.event_name COLLATE utf8mb4_bin AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type IN ('custom', 'track', 'event')
  AND e.event_name <> ''
GROUP BY dim_key
ORDER BY pv DESC
LIMIT ?)sql";

// Sorting by the binary session id, then time, puts each session's pageviews next to each other in
// order; the limit applies to all rows, so the last session can be cut short.
constexpr std::string_view kPageviewsBySession = R"sql(
SELECT e.session_id, e.visitor_id, e.path, e.ts
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type = 'pageview' AND e.session_id <> ''
  AND e.path <> ''
ORDER BY e.session_id COLLATE utf8mb4_bin, e.ts
LIMIT ?)sql";

constexpr std::string_view kNewestPageviews = R"sql(
SELECT e.session_id, e.visitor_id, e.path, e.channel, e.ts
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type = 'pageview' AND e.session_id <> ''
ORDER BY e.ts DESC
LIMIT ?)sql";

// This window has no upper bound, and callers pass end 0, so no end argument is bound.
constexpr std::string_view kPageviewsSince = R"sql(
SELECT COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ?{bots} AND e.event_type = 'pageview')sql";

constexpr std::string_view kHotPagesSince = R"sql(
SELECT e.path COLLATE utf8mb4_bin AS dim_key, COUNT(*) AS pv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ?{bots} AND e.event_type = 'pageview'
GROUP BY dim_key
ORDER BY pv DESC
LIMIT ?)sql";

// pv counts pageviews only, while uv counts visitors of any event type in the window.
constexpr std::string_view kLiveDayTotals = R"sql(
SELECT SUM(e.event_type = 'pageview') AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots})sql";

// The event columns each query reads, handed to site_events; the name columns lack session_id
// because the custom-event query does not use it, and the channel columns add channel for the
// newest-pageviews query.
const std::vector<std::string> kTrafficColumns = {"site_id",    "visitor_id", "session_id",
                                                  "event_type", "is_bot",     "ts"};
const std::vector<std::string> kPathColumns = {"site_id", "visitor_id", "session_id", "event_type",
                                               "path",    "is_bot",     "ts"};
const std::vector<std::string> kNameColumns = {"site_id",    "visitor_id", "event_type",
                                               "event_name", "is_bot",     "ts"};
const std::vector<std::string> kChannelColumns = {"site_id", "visitor_id", "session_id", "event_type",
                                                  "path",    "channel",    "is_bot",     "ts"};

// Rows of a query over the site's events of [start, end); extra arguments follow site, start and
// (when the window has an end) end.
Result<db::Rows> rows_over(db::Database& database, ReportSql sql, const std::vector<std::string>& columns,
                           int64_t site_id, int64_t start, int64_t end, bool bots_excluded,
                           std::initializer_list<db::Value> extra = {}) {
  auto from = site_events(database, site_id, start, end, columns);
  // A failure to build the window is returned as it is, before any query runs.
  if (!from) return std::unexpected(from.error());
  db::Args args = with_args(std::move(from->args), {site_id, start});
  // An end of 0 or less binds no end argument, which matches the open-ended "since" queries.
  if (end > 0) args.emplace_back(end);
  // Extras come after the window arguments, matching the LIMIT at the end of the query.
  args.insert(args.end(), extra.begin(), extra.end());
  return database.GetAllPrepared(place_sql(sql, from->sql, bots_excluded, "e."), args);
}

Result<db::Row> one_row(Result<db::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  // An aggregate with no rows gives an empty row instead of an error; otherwise only the first row
  // is returned.
  if (rows->empty()) return db::Row{};
  return std::move(rows->front());
}

}  // namespace

// Pageview totals of [start, end): blank session ids become NULL, so they are not counted as
// sessions.
Result<db::Row> live_event_totals(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded) {
  return one_row(rows_over(database, kLiveEventTotals, kTrafficColumns, site_id, start, end, bots_excluded));
}

Result<db::Rows> live_events_by_day(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded) {
  return rows_over(database, kLiveEventsByDay, kTrafficColumns, site_id, start, end, bots_excluded);
}

Result<db::Rows> live_events_by_hour(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                     bool bots_excluded) {
  return rows_over(database, kLiveEventsByHour, kTrafficColumns, site_id, start, end, bots_excluded);
}

Result<db::Rows> live_pages(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                            bool bots_excluded, int64_t limit) {
  return rows_over(database, kLivePages, kPathColumns, site_id, start, end, bots_excluded, {limit});
}

Result<db::Rows> live_custom_events(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded, int64_t limit) {
  return rows_over(database, kLiveCustomEvents, kNameColumns, site_id, start, end, bots_excluded, {limit});
}

Result<db::Rows> pageviews_by_session(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                      bool bots_excluded, int64_t limit) {
  return rows_over(database, kPageviewsBySession, kPathColumns, site_id, start, end, bots_excluded, {limit});
}

Result<db::Rows> newest_pageviews(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded, int64_t limit) {
  return rows_over(database, kNewestPageviews, kChannelColumns, site_id, start, end, bots_excluded, {limit});
}

// Open-ended from since: end 0 leaves the upper bound unbound.
Result<db::Row> pageviews_since(db::Database& database, int64_t site_id, int64_t since, bool bots_excluded) {
  return one_row(rows_over(database, kPageviewsSince, kTrafficColumns, site_id, since, 0, bots_excluded));
}

Result<db::Rows> hot_pages_since(db::Database& database, int64_t site_id, int64_t since, bool bots_excluded,
                                 int64_t limit) {
  return rows_over(database, kHotPagesSince, kPathColumns, site_id, since, 0, bots_excluded, {limit});
}

// One row of totals for the window; see the pv and uv note on its query.
Result<db::Row> live_day_totals(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                                bool bots_excluded) {
  return one_row(rows_over(database, kLiveDayTotals, kTrafficColumns, site_id, start, end, bots_excluded));
}

}  // namespace zb::reports
