/*
 * Rolls a site's raw events and sessions up into hourly, daily and per-dimension daily statistics.
 * Each roll-up is stored separately for runs with bots included and with bots excluded. Every
 * aggregation follows the same steps: it builds a FROM fragment over the event tables with
 * site_events, splices that fragment and an optional bot filter into a query template with
 * with_from, and reads grouped rows. It then writes them back in one multi-row upsert whose key
 * includes the bots_excluded flag or the dimension type. Days are local days taken from
 * local_time. Failures are logged rather than returned, so a partial read still writes what it
 * has.
 */
#include "pipeline/traffic_rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "pipeline/agg_values.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup_log.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

// {from}: the FROM fragment over the event tables (alias e); {bots}: the bot filter or nothing.
// Distinct counts count values as the database compares them; dimension keys are grouped
// byte-exactly, as the dimension table keys them.

constexpr std::string_view kHourlyEvents = R"sql(
SELECT e.ts DIV 3600 * 3600 AS hour_ts, SUM(e.event_type = 'pageview') AS pv,
       COUNT(DISTINCT e.visitor_id) AS uv, COUNT(DISTINCT e.session_id) AS sessions
FROM {from}
WHERE e.site_id = ? AND e.ts >= ?{bots}
GROUP BY hour_ts)sql";

// Counts addresses from sessions by the hour they started, not from events. Empty hashes become
// NULL, so they are not counted as one shared address.
constexpr std::string_view kHourlySessionIPs = R"sql(
SELECT started_at DIV 3600 * 3600 AS hour_ts, COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip
FROM zb_sessions
WHERE site_id = ? AND started_at >= ?{bots}
GROUP BY hour_ts)sql";

// Bounces, duration and the online peak are inserted as 0 and left out of the update list, so an
// existing row keeps its values for them. width 8 is the number of placeholders in each tuple.
constexpr RowsInsert kUpsertHourly = {
    .head =
        "INSERT INTO zb_stats_hourly (site_id, hour_ts, bots_excluded, pv, uv_approx, ip_approx, sessions, "
        "bounces, duration_sum, online_peak_approx, updated_at) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, ?)",
    .tail =
        " ON DUPLICATE KEY UPDATE pv = VALUES(pv), uv_approx = VALUES(uv_approx), "
        "ip_approx = VALUES(ip_approx), sessions = VALUES(sessions), updated_at = VALUES(updated_at)",
    .width = 8,
};

// Days by index: 0 today, 1 yesterday, 2 the day before. The first two placeholders (before
// those of {from}) are the starts of today and yesterday.
constexpr std::string_view kDailyEvents = R"sql(
SELECT CASE WHEN e.ts >= ? THEN 0 WHEN e.ts >= ? THEN 1 ELSE 2 END AS day_index,
       SUM(e.event_type = 'pageview') AS pv, COUNT(DISTINCT e.visitor_id) AS uv,
       COUNT(DISTINCT e.session_id) AS sessions
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots}
GROUP BY day_index)sql";

// A session belongs to the day its started_at falls in. The CASE takes the same starts of today
// and yesterday as the event query.
constexpr std::string_view kDailySessions = R"sql(
SELECT CASE WHEN started_at >= ? THEN 0 WHEN started_at >= ? THEN 1 ELSE 2 END AS day_index,
       COUNT(*) AS session_rows, SUM(bounce = 1) AS bounces, AVG(duration_sec) AS avg_duration,
       SUM(is_new_visitor = 1) AS new_visitors, COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots}
GROUP BY day_index)sql";

// Each day row carries 12 placeholders, matching width. Every column except the key is replaced on
// a duplicate.
constexpr RowsInsert kUpsertDaily = {
    .head =
        "INSERT INTO zb_stats_daily (site_id, day, bots_excluded, pv, uv, ip, sessions, bounce_rate, "
        "avg_duration, new_visitors, returning_visitors, updated_at) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    .tail =
        " ON DUPLICATE KEY UPDATE pv = VALUES(pv), uv = VALUES(uv), ip = VALUES(ip), "
        "sessions = VALUES(sessions), bounce_rate = VALUES(bounce_rate), avg_duration = "
        "VALUES(avg_duration), "
        "new_visitors = VALUES(new_visitors), returning_visitors = VALUES(returning_visitors), "
        "updated_at = VALUES(updated_at)",
    .width = 12,
};

// Dimension queries: placeholders site, start, end (after those of {from} when it is used).
constexpr std::string_view kDimPages = R"sql(
SELECT e.path COLLATE utf8mb4_bin AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type = 'pageview' AND e.path <> ''
GROUP BY dim_key)sql";

// Only organic_search events carry a keyword here. pv counts only page views, while uv counts
// every visitor matched.
constexpr std::string_view kDimSearchKeywords = R"sql(
SELECT e.search_keyword COLLATE utf8mb4_bin AS dim_key, SUM(e.event_type = 'pageview') AS pv,
       COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.channel = 'organic_search'
  AND e.search_keyword <> ''
GROUP BY dim_key)sql";

constexpr std::string_view kDimEvents = R"sql(
SELECT e.event_name COLLATE utf8mb4_bin AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?{bots} AND e.event_type IN ('custom', 'track', 'event')
  AND e.event_name <> ''
GROUP BY dim_key)sql";

// Has no {bots} slot, so the filter that with_from builds is dropped. dim_queries uses it only in
// the set that includes bots.
constexpr std::string_view kDimChannels = R"sql(
SELECT e.channel COLLATE utf8mb4_bin AS dim_key, SUM(e.event_type = 'pageview') AS pv,
       COUNT(DISTINCT e.visitor_id) AS uv
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ? AND e.channel <> ''
GROUP BY dim_key)sql";

constexpr std::string_view kDimEntryPages = R"sql(
SELECT landing_path AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT visitor_id) AS uv
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots} AND landing_path <> ''
GROUP BY dim_key)sql";

constexpr std::string_view kDimExitPages = R"sql(
SELECT exit_path AS dim_key, COUNT(*) AS pv, COUNT(DISTINCT visitor_id) AS uv
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?{bots} AND exit_path <> ''
GROUP BY dim_key)sql";

// Clears one type for one day before it is rewritten, so keys that no longer occur do not linger
// from an earlier run.
constexpr std::string_view kDeleteDimType = R"sql(
DELETE FROM zb_stats_dim_daily WHERE site_id = ? AND day = ? AND dim_type = ?)sql";

constexpr RowsInsert kUpsertDim = {
    .head = "INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv, updated_at) VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?)",
    .tail = " ON DUPLICATE KEY UPDATE pv = VALUES(pv), uv = VALUES(uv), updated_at = VALUES(updated_at)",
    .width = 7,
};

// Columns of the event tables the roll-ups read.
const std::vector<std::string>& traffic_columns() {
  static const std::vector<std::string> cols = {"site_id", "visitor_id", "session_id",     "event_type",
                                                "path",    "channel",    "search_keyword", "event_name",
                                                "is_bot",  "ts"};
  return cols;
}

// alias is the prefix the bot column takes: "e." in event queries and "" in zb_sessions queries.
// Without exclusion, {bots} becomes empty. fmt::runtime is needed because sql is only known at run
// time.
std::string with_from(std::string_view sql, std::string_view from, bool bots_excluded,
                      std::string_view alias) {
  const std::string bots = bots_excluded ? fmt::format(" AND {}is_bot = 0", alias) : std::string();
  return fmt::format(fmt::runtime(sql), fmt::arg("from", from), fmt::arg("bots", bots));
}

// The FROM fragment of the site's events in [from, to) (to 0: open).
Result<EventsFrom> site_events(db::Database& database, int64_t site_id, int64_t from, int64_t to) {
  // A to of 0 leaves the range open, as aggHourly uses it.
  EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = from;
  scope.ts_before = to;
  scope.columns = traffic_columns();
  return EventsFromAlias(database, from, to, "e", scope);
}

// Arguments must follow the placeholder order of the final SQL. Callers join, in order: those
// before {from}, the fragment's own, then those after it.
db::Args concat(db::Args head, const db::Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

int64_t flag_value(bool bots_excluded) {
  return bots_excluded ? 1 : 0;
}

}  // namespace

// end is one local day after start, taken from add_local_days rather than start plus a fixed
// 86400.
DayWindowInfo dayWindow(int64_t t) {
  const int64_t start = local_midnight(t);
  return {start, add_local_days(start, 1), local_day_text(t)};
}

int64_t localDayStart(int64_t t) {
  return local_midnight(t);
}

// Runs that exclude bots write the plain type names. Runs that include bots write the _all names
// plus channel, so both sets live side by side for one day. q queries read the event fragment. s
// queries read zb_sessions and set eventRows to false, so aggDims passes them no fragment
// arguments.
std::vector<dimQuery> dim_queries(bool bots_excluded, const std::string& events_from) {
  auto q = [&](std::string type, std::string_view sql) {
    return dimQuery{std::move(type), with_from(sql, events_from, bots_excluded, "e.")};
  };
  auto s = [&](std::string type, std::string_view sql) {
    return dimQuery{std::move(type), with_from(sql, "", bots_excluded, ""), false};
  };
  if (bots_excluded) {
    return {q("page", kDimPages), q("search_keyword", kDimSearchKeywords), q("event", kDimEvents),
            s("entry", kDimEntryPages), s("exit", kDimExitPages)};
  }
  return {
      q("channel", kDimChannels), q("page_all", kDimPages),       q("search_keyword_all", kDimSearchKeywords),
      q("event_all", kDimEvents), s("entry_all", kDimEntryPages), s("exit_all", kDimExitPages)};
}

// Overwrites pv, uv, ip and sessions for every hour from since onward that has events. Hours
// without events are not written.
void aggHourly(db::Database& database, int64_t site_id, int64_t since, bool bots_excluded) {
  auto from = site_events(database, site_id, since, 0);
  if (!from) return log_rollup_failure("hourly events from", site_id, from.error());
  auto hours = database.GetAllPrepared(with_from(kHourlyEvents, from->sql, bots_excluded, "e."),
                                       concat(from->args, {site_id, since}));
  if (!hours) return log_rollup_failure("hourly", site_id, hours.error());
  // With no event hours there is nothing to write, so the address read is skipped too.
  if (hours->empty()) return;

  // The sessions' addresses of every hour in one grouped read; an hour without a row has 0.
  std::unordered_map<int64_t, int64_t> ips;
  auto ip_rows =
      database.GetAllPrepared(with_from(kHourlySessionIPs, "", bots_excluded, ""), {site_id, since});
  // A failed address read is logged but does not stop the write; every hour then gets ip 0.
  if (!ip_rows) log_rollup_failure("hourly addresses", site_id, ip_rows.error());
  if (ip_rows) {
    for (const auto& r : *ip_rows) ips[toInt64(r["hour_ts"])] = toInt64(r["ip"]);
  }

  const int64_t now = now_unix();
  db::Args args;
  for (const auto& h : *hours) {
    const int64_t hour = toInt64(h["hour_ts"]);
    const auto ip = ips.find(hour);
    // Appends eight values per hour in tuple order. For example, hour 7200 with no session row is
    // written with ip 0.
    args.insert(args.end(), {site_id, hour, flag_value(bots_excluded), toInt64(h["pv"]), toInt64(h["uv"]),
                             ip == ips.end() ? int64_t{0} : ip->second, toInt64(h["sessions"]), now});
  }
  log_if_failed("hourly write", site_id, exec_rows_insert(database, kUpsertHourly, args));
}

void aggDaily(db::Database& database, int64_t site_id, bool bots_excluded, int64_t now) {
  struct Day {
    DayWindowInfo window;
    int64_t pv = 0, uv = 0, event_sessions = 0;
    int64_t session_rows = 0, bounces = 0, new_visitors = 0, ip = 0;
    double avg_duration = 0;
  };
  std::array<Day, 3> days;
  // days[0] is today, days[1] yesterday and days[2] the day before. Each window starts at today's
  // local midnight stepped back i local days.
  for (int i = 0; i < 3; ++i) days[i].window = dayWindow(add_local_days(local_midnight(now), -i));
  const int64_t first = days[2].window.start;
  const int64_t end = days[0].window.end;
  const int64_t today = days[0].window.start;
  const int64_t yesterday = days[1].window.start;

  auto from = site_events(database, site_id, first, end);
  if (!from) return log_rollup_failure("daily events from", site_id, from.error());
  // Placeholder order is the CASE's today and yesterday first, then the fragment's own, then the
  // site, first and end of the WHERE clause.
  auto events =
      database.GetAllPrepared(with_from(kDailyEvents, from->sql, bots_excluded, "e."),
                              concat(concat({today, yesterday}, from->args), {site_id, first, end}));
  if (!events) return log_rollup_failure("daily", site_id, events.error());
  for (const auto& r : *events) {
    // The clamp keeps the index inside the array. Days with no row keep their zeros.
    Day& d = days[std::clamp<int64_t>(toInt64(r["day_index"]), 0, 2)];
    d.pv = toInt64(r["pv"]);
    d.uv = toInt64(r["uv"]);
    d.event_sessions = toInt64(r["sessions"]);
  }
  auto sessions = database.GetAllPrepared(with_from(kDailySessions, "", bots_excluded, ""),
                                          {today, yesterday, site_id, first, end});
  // A failed session read leaves the session figures at zero, but the event figures are still
  // written.
  if (!sessions) log_rollup_failure("daily sessions", site_id, sessions.error());
  if (sessions) {
    for (const auto& r : *sessions) {
      Day& d = days[std::clamp<int64_t>(toInt64(r["day_index"]), 0, 2)];
      d.session_rows = toInt64(r["session_rows"]);
      d.bounces = toInt64(r["bounces"]);
      d.avg_duration = toFloat(r["avg_duration"]);
      d.new_visitors = toInt64(r["new_visitors"]);
      d.ip = toInt64(r["ip"]);
    }
  }

  const int64_t written = now_unix();
  db::Args args;
  for (const Day& d : days) {
    // Sessions are the larger of the distinct event sessions and the session rows. For example, 40
    // event sessions, 38 rows and 19 bounces give a total of 40 and a rate of 0.475. Returning
    // visitors are the total minus new visitors, floored at 0. All three days are written, so a
    // day without data is stored as zeros.
    const int64_t total = std::max(d.event_sessions, d.session_rows);
    const double bounce_rate = total > 0 ? static_cast<double>(d.bounces) / static_cast<double>(total) : 0.0;
    args.insert(args.end(),
                {site_id, d.window.day, flag_value(bots_excluded), d.pv, d.uv, d.ip, total, bounce_rate,
                 d.avg_duration, d.new_visitors, std::max<int64_t>(0, total - d.new_visitors), written});
  }
  log_if_failed("daily write", site_id, exec_rows_insert(database, kUpsertDaily, args));
}

// Rebuilds each dimension type of one local day, covering [start, end), type by type. A failure in
// one type does not stop the others.
void aggDims(db::Database& database, int64_t site_id, int64_t start, int64_t end, const std::string& day,
             bool bots_excluded) {
  auto from = site_events(database, site_id, start, end);
  if (!from) return log_rollup_failure("dimension events from", site_id, from.error());
  const int64_t now = now_unix();
  for (const auto& q : dim_queries(bots_excluded, from->sql)) {
    auto rows =
        database.GetAllPrepared(q.sql, concat(q.eventRows ? from->args : db::Args{}, {site_id, start, end}));
    if (!rows) {  // this type keeps its stored rows
      log_rollup_failure("dimension " + q.dimType, site_id, rows.error());
      continue;
    }
    db::Args args;
    args.reserve(rows->size() * kUpsertDim.width);
    for (const auto& r : *rows) {
      // Empty keys are skipped. Kept keys are cut to kDimKeyMaxBytes without splitting a UTF-8
      // character.
      const std::string key = toStr(r["dim_key"]);
      if (key.empty()) continue;
      args.insert(args.end(),
                  {site_id, day, q.dimType, std::string(util::utf8_cut_bytes(key, kDimKeyMaxBytes)),
                   toInt64(r["pv"]), toInt64(r["uv"]), now});
    }
    // Delete and rewrite together, so a report never sees the type half written.
    log_if_failed("dimension write", site_id,
                  in_transaction(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
                    // A failed delete returns before the insert, so the rows of this type are not
                    // written.
                    if (auto del = tx.Exec(kDeleteDimType, {site_id, day, q.dimType}); !del)
                      return std::unexpected(del.error());
                    return exec_rows_insert(tx, kUpsertDim, args);
                  }));
  }
}

}  // namespace zb::pipeline
