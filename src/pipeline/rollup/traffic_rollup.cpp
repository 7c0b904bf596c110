#include "pipeline/rollup/traffic_rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "pipeline/event_reads.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup/agg_values.h"
#include "pipeline/rollup/dimensions.h"
#include "pipeline/rollup/rollup_log.h"
#include "util/sql_text.h"
#include "util/utf8.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

// {from}: the FROM fragment over the event tables (alias e). Each query reads its window once for
// both flavours: the figures of all traffic and, beside them (suffix _nobot), those of the rows
// with is_bot 0, which are what the same query with "AND is_bot = 0" would count. Distinct counts
// count values as the database compares them; dimension keys are grouped byte-exactly, as the
// dimension table keys them.

constexpr std::string_view kHourlyEvents = R"sql(
SELECT e.ts DIV 3600 * 3600 AS hour_ts,
       SUM(e.event_type = 'pageview') AS pv, COUNT(DISTINCT e.visitor_id) AS uv,
       COUNT(DISTINCT e.session_id) AS sessions,
       SUM(e.is_bot = 0) AS rows_nobot, SUM(e.event_type = 'pageview' AND e.is_bot = 0) AS pv_nobot,
       COUNT(DISTINCT IF(e.is_bot = 0, e.visitor_id, NULL)) AS uv_nobot,
       COUNT(DISTINCT IF(e.is_bot = 0, e.session_id, NULL)) AS sessions_nobot
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?
GROUP BY hour_ts)sql";

constexpr std::string_view kHourlySessionIPs = R"sql(
SELECT started_at DIV 3600 * 3600 AS hour_ts, COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip,
       COUNT(DISTINCT IF(is_bot = 0, NULLIF(ip_hash, ''), NULL)) AS ip_nobot
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?
GROUP BY hour_ts)sql";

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
       COUNT(DISTINCT e.session_id) AS sessions,
       SUM(e.event_type = 'pageview' AND e.is_bot = 0) AS pv_nobot,
       COUNT(DISTINCT IF(e.is_bot = 0, e.visitor_id, NULL)) AS uv_nobot,
       COUNT(DISTINCT IF(e.is_bot = 0, e.session_id, NULL)) AS sessions_nobot
FROM {from}
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?
GROUP BY day_index)sql";

constexpr std::string_view kDailySessions = R"sql(
SELECT CASE WHEN started_at >= ? THEN 0 WHEN started_at >= ? THEN 1 ELSE 2 END AS day_index,
       COUNT(*) AS session_rows, SUM(bounce = 1) AS bounces, AVG(duration_sec) AS avg_duration,
       SUM(is_new_visitor = 1) AS new_visitors, COUNT(DISTINCT NULLIF(ip_hash, '')) AS ip,
       SUM(is_bot = 0) AS session_rows_nobot, SUM(bounce = 1 AND is_bot = 0) AS bounces_nobot,
       AVG(IF(is_bot = 0, duration_sec, NULL)) AS avg_duration_nobot,
       SUM(is_new_visitor = 1 AND is_bot = 0) AS new_visitors_nobot,
       COUNT(DISTINCT IF(is_bot = 0, NULLIF(ip_hash, ''), NULL)) AS ip_nobot
FROM zb_sessions
WHERE site_id = ? AND started_at >= ? AND started_at < ?
GROUP BY day_index)sql";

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

// Every event dimension in one read of the window: each event row, joined to the kinds of the
// dimension table (rollup/dimensions.h), gives the key it has for that kind, NULL when the kind
// does not take it ({key}: dimension_key_sql). pv counts the page views among a key's rows, or
// every row for the kinds that count every event ({every_event}: counts_every_event_sql).
// rows_nobot is the number of non-bot rows the key takes: a bots-excluded type has the key only
// when it is above 0. Keys are grouped as the dimension table keys them (utf8mb4_bin, trailing
// blanks not counted); of the texts of one group the byte-wise smallest is written, so that the
// stored key does not depend on the order the rows were grouped in. {kinds}: the rows of the
// kinds (dimension_kinds_sql). Placeholders: those of {from}, then site, start and end.
constexpr std::string_view kDimEvents = R"sql(
SELECT k.kind, {key} COLLATE utf8mb4_bin AS dim_group, MIN(CAST({key} AS BINARY)) AS dim_key,
       SUM({every_event} OR e.event_type = 'pageview') AS pv, COUNT(DISTINCT e.visitor_id) AS uv,
       SUM(e.is_bot = 0) AS rows_nobot,
       SUM(e.is_bot = 0 AND ({every_event} OR e.event_type = 'pageview')) AS pv_nobot,
       COUNT(DISTINCT IF(e.is_bot = 0, e.visitor_id, NULL)) AS uv_nobot
FROM {from} STRAIGHT_JOIN {kinds} k
WHERE e.site_id = ? AND e.ts >= ? AND e.ts < ?
GROUP BY k.kind, dim_group
HAVING dim_group IS NOT NULL)sql";

// The session kinds (entry page, exit page, device: rollup/dimensions.h) of the sessions started
// in the window, in one read ({key}: session_dimension_key_sql, {kinds}: dimension_kinds_sql);
// pv counts the sessions; the key written as for the event kinds. Placeholders: site, start, end.
constexpr std::string_view kDimSessions = R"sql(
SELECT k.kind, {key} AS dim_group, MIN(CAST({key} AS BINARY)) AS dim_key,
       COUNT(*) AS pv, COUNT(DISTINCT s.visitor_id) AS uv,
       SUM(s.is_bot = 0) AS rows_nobot, SUM(s.is_bot = 0) AS pv_nobot,
       COUNT(DISTINCT IF(s.is_bot = 0, s.visitor_id, NULL)) AS uv_nobot
FROM zb_sessions s STRAIGHT_JOIN {kinds} k
WHERE s.site_id = ? AND s.started_at >= ? AND s.started_at < ?
GROUP BY k.kind, dim_group
HAVING dim_group <> '')sql";

// The stored rows of the day's types that are written again ({types}: a placeholder per type).
constexpr std::string_view kDeleteDimTypes = R"sql(
DELETE FROM zb_stats_dim_daily WHERE site_id = ? AND day = ? AND dim_type IN ({types}))sql";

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

std::string with_from(util::SqlText<"from"> sql, std::string_view from) {
  return sql.place(from);
}

// The FROM fragment of the site's events in [from, to) (to 0: open).
Result<EventsFrom> site_events(db::Database& database, int64_t site_id, int64_t from, int64_t to) {
  EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = from;
  scope.ts_before = to;
  scope.columns = traffic_columns();
  return EventsFromAlias(database, from, to, "e", scope);
}

db::Args concat(db::Args head, const db::Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

int64_t flag_value(bool bots_excluded) {
  return bots_excluded ? 1 : 0;
}

// The end of a window whose end 0 means none.
int64_t open_end(int64_t until) {
  return until > 0 ? until : std::numeric_limits<int64_t>::max();
}

}  // namespace

DayWindow dayWindow(int64_t t, const util::TimeZone* zone) {
  const int64_t start = local_midnight(zone, t);
  return {start, add_local_days(zone, start, 1), local_day_text(zone, t)};
}

int64_t localDayStart(int64_t t) {
  return local_midnight(t);
}

std::vector<dimQuery> dim_queries(const std::string& events_from) {
  static const std::string key = dimension_key_sql();
  static const std::string every_event = counts_every_event_sql();
  static const std::string kinds = dimension_kinds_sql(kEventDimensions.size());
  dimQuery events{fmt::format(kDimEvents, "from"_a = events_from, "key"_a = key,
                              "every_event"_a = every_event, "kinds"_a = kinds),
                  true,
                  {}};
  for (const EventDimension& d : kEventDimensions)
    events.kinds.push_back({d.kind, std::string(d.bots_excluded_type), std::string(d.all_type)});
  static const std::string session_key = session_dimension_key_sql();
  static const std::string session_kinds = dimension_kinds_sql(kSessionDimensions.size());
  dimQuery sessions{fmt::format(kDimSessions, "key"_a = session_key, "kinds"_a = session_kinds), false, {}};
  for (const SessionDimension& d : kSessionDimensions)
    sessions.kinds.push_back({d.kind, std::string(d.bots_excluded_type), std::string(d.all_type)});
  return {std::move(events), std::move(sessions)};
}

namespace {

// The figures of one flavour of a row of the both-flavour queries.
int64_t figure(const db::Row& r, std::string_view name, bool bots_excluded) {
  return toInt64(r[bots_excluded ? std::string(name) + "_nobot" : std::string(name)]);
}

// Both flavours of a row of the both-flavour queries (uv, and pv and sessions when present).
GroupFigures group_figures(const db::Row& r) {
  GroupFigures g;
  for (bool bots_excluded : {true, false}) {
    EventFigures& f = bots_excluded ? g.nobot : g.all;
    f.pv = figure(r, "pv", bots_excluded);
    f.uv = figure(r, "uv", bots_excluded);
    f.sessions = figure(r, "sessions", bots_excluded);
  }
  g.rows_nobot = toInt64(r["rows_nobot"]);
  return g;
}

std::vector<DimFigures> dim_figures(const db::Rows& rows) {
  std::vector<DimFigures> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({toInt64(r["kind"]), toStr(r["dim_key"]), group_figures(r)});
  return out;
}

}  // namespace

std::vector<DayWindow> pass_days(int64_t now, bool with_past_days, const util::TimeZone* zone) {
  std::vector<DayWindow> days;
  const int64_t today = local_midnight(zone, now);
  for (int i = 0; i < (with_past_days ? 3 : 1); ++i)
    days.push_back(dayWindow(add_local_days(zone, today, -i), zone));
  return days;
}

void aggHourly(db::Database& database, int64_t site_id, int64_t since, int64_t until) {
  auto from = site_events(database, site_id, since, until);
  if (!from) return log_rollup_failure("hourly events from", site_id, from.error());
  auto rows = database.GetAllPrepared(with_from(kHourlyEvents, from->sql),
                                      concat(from->args, {site_id, since, open_end(until)}));
  if (!rows) return log_rollup_failure("hourly", site_id, rows.error());
  std::vector<HourFigures> hours;
  for (const auto& r : *rows) hours.push_back({toInt64(r["hour_ts"]), group_figures(r)});
  write_hourly(database, site_id, since, hours, until);
}

void write_hourly(db::Database& database, int64_t site_id, int64_t since,
                  const std::vector<HourFigures>& hours, int64_t until) {
  if (hours.empty()) return;
  // The sessions' addresses of every hour in one grouped read; an hour without a row has 0.
  std::unordered_map<int64_t, const db::Row*> ips;
  auto ip_rows = database.GetAllPrepared(kHourlySessionIPs, {site_id, since, open_end(until)});
  if (!ip_rows) log_rollup_failure("hourly addresses", site_id, ip_rows.error());
  if (ip_rows) {
    for (const auto& r : *ip_rows) ips[toInt64(r["hour_ts"])] = &r;
  }

  const int64_t now = now_unix();
  db::Args args;
  for (bool bots_excluded : {true, false}) {
    for (const auto& h : hours) {
      // An hour whose events are all bots has no bots-excluded row.
      if (bots_excluded && h.figures.rows_nobot == 0) continue;
      const EventFigures& f = h.figures.of(bots_excluded);
      const auto ip = ips.find(h.hour_ts);
      args.insert(args.end(),
                  {site_id, h.hour_ts, flag_value(bots_excluded), f.pv, f.uv,
                   ip == ips.end() ? int64_t{0} : figure(*ip->second, "ip", bots_excluded), f.sessions, now});
    }
  }
  log_if_failed("hourly write", site_id, write_rows_retrying(database.raw_pool(), kUpsertHourly, args));
}

void aggDaily(db::Database& database, int64_t site_id, int64_t now, bool with_past_days,
              const util::TimeZone* zone) {
  agg_days(database, site_id, pass_days(now, with_past_days, zone));
}

void agg_days(db::Database& database, int64_t site_id, const std::vector<DayWindow>& days) {
  if (days.empty()) return;
  const int64_t first = days.back().start;
  const int64_t end = days.front().end;
  const int64_t today = days[0].start;
  const int64_t yesterday = days.size() > 1 ? days[1].start : today;

  auto from = site_events(database, site_id, first, end);
  if (!from) return log_rollup_failure("daily events from", site_id, from.error());
  auto rows = database.GetAllPrepared(with_from(kDailyEvents, from->sql),
                                      concat(concat({today, yesterday}, from->args), {site_id, first, end}));
  if (!rows) return log_rollup_failure("daily", site_id, rows.error());
  // A day without events counts zeros.
  std::vector<GroupFigures> events(days.size());
  for (const auto& r : *rows) {
    const int64_t i = std::clamp<int64_t>(toInt64(r["day_index"]), 0, static_cast<int64_t>(days.size()) - 1);
    events[i] = group_figures(r);
  }
  write_daily(database, site_id, days, events);
}

namespace {

// The session figures of each day from the session rows (a day without rows, or every day when
// the read fails, counts zeros).
std::vector<SessionDay> read_session_days(db::Database& database, int64_t site_id,
                                          const std::vector<DayWindow>& days) {
  std::vector<SessionDay> out(days.size());
  const int64_t today = days[0].start;
  const int64_t yesterday = days.size() > 1 ? days[1].start : today;
  auto rows = database.GetAllPrepared(kDailySessions,
                                      {today, yesterday, site_id, days.back().start, days.front().end});
  if (!rows) {
    log_rollup_failure("daily sessions", site_id, rows.error());
    return out;
  }
  for (const auto& r : *rows) {
    const int64_t i = std::clamp<int64_t>(toInt64(r["day_index"]), 0, static_cast<int64_t>(days.size()) - 1);
    for (bool bots_excluded : {true, false}) {
      SessionDayFigures& f = bots_excluded ? out[i].nobot : out[i].all;
      f.rows = figure(r, "session_rows", bots_excluded);
      f.bounces = figure(r, "bounces", bots_excluded);
      f.new_visitors = figure(r, "new_visitors", bots_excluded);
      f.ip = figure(r, "ip", bots_excluded);
      f.avg_duration = toFloat(r[bots_excluded ? "avg_duration_nobot" : "avg_duration"]);
    }
  }
  return out;
}

}  // namespace

void write_daily(db::Database& database, int64_t site_id, const std::vector<DayWindow>& days,
                 const std::vector<GroupFigures>& events, const std::vector<SessionDay>* sessions) {
  if (days.empty()) return;
  const std::vector<SessionDay> read =
      sessions != nullptr ? std::vector<SessionDay>{} : read_session_days(database, site_id, days);
  const std::vector<SessionDay>& per_day = sessions != nullptr ? *sessions : read;

  const int64_t written = now_unix();
  db::Args args;
  for (bool bots_excluded : {true, false}) {
    for (size_t i = 0; i < days.size(); ++i) {
      const SessionDayFigures& se = per_day[i].of(bots_excluded);
      const EventFigures& ev = events[i].of(bots_excluded);
      const int64_t total = std::max(ev.sessions, se.rows);
      const double bounce_rate =
          total > 0 ? static_cast<double>(se.bounces) / static_cast<double>(total) : 0.0;
      args.insert(args.end(),
                  {site_id, days[i].day, flag_value(bots_excluded), ev.pv, ev.uv, se.ip, total, bounce_rate,
                   se.avg_duration, se.new_visitors, std::max<int64_t>(0, total - se.new_visitors), written});
    }
  }
  log_if_failed("daily write", site_id, write_rows_retrying(database.raw_pool(), kUpsertDaily, args));
}

void aggDims(db::Database& database, int64_t site_id, int64_t start, int64_t end, const std::string& day) {
  auto from = site_events(database, site_id, start, end);
  if (!from) return log_rollup_failure("dimension events from", site_id, from.error());
  const dimQuery q = dim_queries(from->sql).front();
  auto rows = database.GetAllPrepared(q.sql, concat(from->args, {site_id, start, end}));
  if (!rows) log_rollup_failure("dimension events", site_id, rows.error());
  write_dims(database, site_id, {start, end, day},
             rows ? Result<std::vector<DimFigures>>(dim_figures(*rows)) : std::unexpected(rows.error()));
}

void write_dims(db::Database& database, int64_t site_id, const DayWindow& window,
                const Result<std::vector<DimFigures>>& events, const std::vector<DimFigures>* sessions) {
  const int64_t now = now_unix();
  const std::string& day = window.day;

  // The session query, then the types in the order of the flavours: bots excluded (page,
  // search_keyword, event, entry, exit), then all traffic (channel, page_all, ...).
  const std::vector<dimQuery> queries = dim_queries("");
  std::vector<Result<std::vector<DimFigures>>> results;
  for (const auto& q : queries) {
    if (q.event_rows) {
      results.push_back(events);
      continue;
    }
    if (sessions != nullptr) {
      results.push_back(*sessions);
      continue;
    }
    auto rows = database.GetAllPrepared(q.sql, {site_id, window.start, window.end});
    if (!rows) {  // these types keep their stored rows
      log_rollup_failure("dimension sessions", site_id, rows.error());
      results.push_back(std::unexpected(rows.error()));
    } else {
      results.push_back(dim_figures(*rows));
    }
  }
  db::Args types = {site_id, day};
  std::string marks;
  db::Args args;
  for (bool bots_excluded : {true, false}) {
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      if (!results[qi]) continue;
      for (const DimKind& kind : queries[qi].kinds) {
        const std::string& dim_type = bots_excluded ? kind.bots_excluded_type : kind.all_type;
        if (dim_type.empty()) continue;
        types.emplace_back(dim_type);
        marks += marks.empty() ? "?" : ", ?";
        for (const DimFigures& d : *results[qi]) {
          if (d.kind != kind.kind) continue;
          if (bots_excluded && d.figures.rows_nobot == 0) continue;
          if (d.key.empty()) continue;
          const EventFigures& f = d.figures.of(bots_excluded);
          args.insert(args.end(),
                      {site_id, day, dim_type, std::string(util::utf8_cut_bytes(d.key, kDimKeyMaxBytes)),
                       f.pv, f.uv, now});
        }
      }
    }
  }
  if (marks.empty()) return;
  // The day's types deleted and written again in one transaction, so a report never sees a type
  // (or the day) half written.
  const std::string del = fmt::format(kDeleteDimTypes, "types"_a = marks);
  log_if_failed("dimension write", site_id,
                in_transaction_retrying(database.raw_pool(), [&](db::Tx& tx) -> Result<void> {
                  if (auto done = tx.exec(del, types); !done) return std::unexpected(done.error());
                  return exec_rows_insert(tx, kUpsertDim, args);
                }));
}

}  // namespace zb::pipeline
