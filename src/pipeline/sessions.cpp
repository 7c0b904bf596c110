#include "pipeline/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/db_handle.h"
#include "db/convert.h"
#include "pipeline/column_text.h"
#include "pipeline/event_reads.h"
#include "pipeline/interval_gate.h"
#include "pipeline/local_time.h"
#include "pipeline/multi_row.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

using namespace fmt::literals;

namespace {

constexpr int64_t kBackfillEveryS = 120;
constexpr int64_t kBackfillMaxRows = 8000;
constexpr size_t kPathMaxBytes = 512;

bool debug_on() {
  const core::ConfigPtr cfg = core::GetConfig();
  return cfg && cfg->app.debug;
}

// The columns of a new session row, in the order of its values: the one list both inserts use.
constexpr std::string_view kSessionInsertColumns = R"sql(
  site_id, visitor_id, session_id, landing_path, exit_path, page_count, duration_sec, bounce,
  channel, search_engine, search_keyword, is_bot, is_new_visitor, ip_hash, ip_masked,
  device, os, browser, started_at, ended_at, last_heartbeat_at)sql";
constexpr size_t kSessionInsertColumnCount = 21;

constexpr size_t list_length(std::string_view list) {
  size_t n = 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}
static_assert(list_length(kSessionInsertColumns) == kSessionInsertColumnCount);

// The assignments that move an existing row on; used by the plain update and by the insert
// when the row already exists. bounce comes before page_count so that it reads the count before
// the raise whether or not the server applies assignments one by one. The duration grows by the
// event's heartbeat seconds and reaches at least from the start to the event's time, at most
// 1800 (and never shrinks); times are unsigned columns, so the span is taken signed.
constexpr std::string_view kSessionMoveOn = R"sql(
  exit_path = ?, bounce = IF(page_count + ? < 2, 1, 0), page_count = page_count + ?, ended_at = ?,
  duration_sec = GREATEST(duration_sec, LEAST(GREATEST(duration_sec + ?,
    CAST(? AS SIGNED) - CAST(started_at AS SIGNED)), 1800)),
  last_heartbeat_at = ?, ip_hash = IF(ip_hash = '' AND ? <> '', ?, ip_hash),
  ip_masked = IF(ip_masked = '' AND ? <> '', ?, ip_masked))sql";

constexpr std::string_view kSelectVisitorSeen = R"sql(
SELECT 1 FROM zb_sessions WHERE site_id = ? AND visitor_id = ? LIMIT 1)sql";

constexpr std::string_view kSelectSessionRow = R"sql(
SELECT id FROM zb_sessions WHERE site_id = ? AND session_id = ?)sql";

constexpr std::string_view kSelectSessionIPColumns = R"sql(
SELECT column_name AS name FROM information_schema.columns
WHERE table_schema = DATABASE() AND table_name = 'zb_sessions'
  AND column_name IN ('ip_hash', 'ip_masked'))sql";

// Page views of the backfill window whose session has no row. Session ids compare exactly
// (zb_sessions keeps them in utf8mb4_bin). The anti-join is a LEFT JOIN with an explicit
// collation: the server's NOT EXISTS form over the mixed collations gave wrong rows when a
// prepared statement ran a second time. {from} is the event-table fragment, {limit} the row cap.
constexpr std::string_view kSelectPageViewsWithoutSession = R"sql(
SELECT e.session_id, e.visitor_id, e.path, e.channel, e.search_engine, e.search_keyword, e.is_bot, e.ts
FROM {from}
LEFT JOIN zb_sessions s ON s.site_id = e.site_id AND s.session_id = e.session_id COLLATE utf8mb4_bin
WHERE e.site_id = ? AND e.ts >= ? AND e.event_type = 'pageview' AND e.session_id <> '' AND s.id IS NULL
ORDER BY e.session_id, e.ts ASC LIMIT {limit})sql";

// The values of a backfilled row: no address, device, system or browser is known.
constexpr std::string_view kBackfillValues = R"sql(
  ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', 'unknown', 'unknown', 'unknown', ?, ?, ?)sql";
static_assert(list_length(kBackfillValues) == kSessionInsertColumnCount);

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The statements of the upsert.
struct UpsertStatements {
  std::string update;
  std::string insert;
};

const UpsertStatements& upsert_statements() {
  static const UpsertStatements sql{
      fmt::format("UPDATE zb_sessions SET {}\nWHERE site_id = ? AND session_id = ?", kSessionMoveOn),
      fmt::format("INSERT INTO zb_sessions ({})\nVALUES ({})\nON DUPLICATE KEY UPDATE {}",
                  kSessionInsertColumns, placeholders(kSessionInsertColumnCount), kSessionMoveOn),
  };
  return sql;
}

const std::string& backfill_insert() {
  static const std::string sql =
      fmt::format("INSERT IGNORE INTO zb_sessions ({})\nVALUES ({})", kSessionInsertColumns, kBackfillValues);
  return sql;
}

void append_update_args(db::Args& args, const std::string& path, int64_t pages, int64_t beat_seconds,
                        int64_t ts, const std::string& ip_hash, const std::string& ip_masked) {
  args.insert(args.end(),
              {path, pages, pages, ts, beat_seconds, ts, ts, ip_hash, ip_hash, ip_masked, ip_masked});
}

bool contains_lower(const std::string& text, std::string_view part) {
  return util::to_lower(text).find(part) != std::string::npos;
}

// True when a row of the site already carries this visitor id. A failed lookup reads as none.
bool visitor_seen(db::Database& database, int64_t site_id, const std::string& visitor_id) {
  auto row = database.GetOnePrepared(kSelectVisitorSeen, {site_id, visitor_id});
  if (!row) util::logf("[collect] session visitor lookup: %v", row.error().message);
  return row && row->has_value();
}

struct sessionDraft {
  std::string VisitorID;
  std::string Landing;
  std::string Exit;
  int64_t PageCount = 0;
  std::string Channel;
  std::string SearchEngine;
  std::string SearchKeyword;
  int64_t IsBot = 0;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
};

std::string cut_path(const db::Value& v) {
  return std::string(util::utf8_cut_bytes(db::toStr(v), kPathMaxBytes));
}

}  // namespace

void upsertSession(db::Database& database, int64_t site_id, std::string_view visitor_id,
                   std::string_view session_id, std::string_view path, const SessionEvent& ev) {
  if (session_id.empty()) return;
  const std::string sid = fit_column(session_id, 64);
  const std::string vid = fit_column(visitor_id, 64);
  const std::string p = fit_column(path, 512);
  const std::string ip_hash = fit_column(ev.ip_hash, 64);
  const std::string ip_masked = fit_column(ev.ip_masked, 64);
  const std::string type = util::to_lower(util::trim_view(ev.event_type));
  const int64_t pages = type == "pageview" ? 1 : 0;
  const int64_t beat_seconds = type == "heartbeat" ? kHeartbeatSeconds : 0;

  const UpsertStatements& sql = upsert_statements();
  auto existing = database.GetOnePrepared(kSelectSessionRow, {site_id, sid});
  if (!existing) util::logf("[collect] session lookup: %v", existing.error().message);
  if (existing && existing->has_value()) {
    db::Args args;
    append_update_args(args, p, pages, beat_seconds, ev.ts, ip_hash, ip_masked);
    args.insert(args.end(), {site_id, sid});
    if (auto moved = database.UpdatePrepared(sql.update, args); !moved)
      util::logf("[collect] session update failed: %v", moved.error().message);
    return;
  }

  const bool is_new = vid.empty() || !visitor_seen(database, site_id, vid);
  db::Args args = {site_id,
                   vid,
                   sid,
                   p,
                   p,
                   pages,
                   int64_t{0},
                   int64_t{1},
                   fit_column(ev.channel, 32),
                   fit_column(ev.search_engine, 32),
                   fit_column(ev.search_keyword, 128),
                   int64_t{ev.is_bot ? 1 : 0},
                   int64_t{is_new ? 1 : 0},
                   ip_hash,
                   ip_masked,
                   fit_column(ev.device, 32),
                   fit_column(ev.os, 32),
                   fit_column(ev.browser, 32),
                   ev.ts,
                   ev.ts,
                   ev.ts};
  append_update_args(args, p, pages, beat_seconds, ev.ts, ip_hash, ip_masked);
  // A batch that created the row a moment earlier turns this insert into the update.
  auto inserted = database.InsertPrepared(sql.insert, args);
  if (inserted) return;

  const std::string& err = inserted.error().message;
  if (debug_on()) {
    util::logf("[collect] session insert site=%d sid=%s: %v", site_id, sid, err);
  } else {
    util::logf("[collect] session insert failed: %v", err);
  }
  if (contains_lower(err, "unknown column")) {
    EnsureSessionIPColumns(&database);
    if (auto retried = database.InsertPrepared(sql.insert, args); !retried)
      util::logf("[collect] session insert retry failed: %v", retried.error().message);
  }
}

void upsertSession(int64_t site_id, std::string_view visitor_id, std::string_view session_id,
                   std::string_view path, const SessionEvent& ev) {
  if (session_id.empty()) return;
  const auto database = core::GetDB();
  if (!database) return;
  upsertSession(*database, site_id, visitor_id, session_id, path, ev);
}

namespace {

// How an existing row moves on with a batch's share of its events (the values are the insert's).
// bounce comes before page_count so that it reads the count before the raise. For a row that
// exists the tuple is never inserted, and its duration_sec and started_at carry the share's
// heartbeat seconds and the time the share reaches (SessionBatchEntry::reach_at): the duration
// grows by the one and reaches at least from the row's start to the other, as kSessionMoveOn
// does event by event.
constexpr std::string_view kSessionBatchMoveOn = R"sql(
  exit_path = VALUES(exit_path), bounce = IF(page_count + VALUES(page_count) < 2, 1, 0),
  page_count = page_count + VALUES(page_count),
  duration_sec = GREATEST(duration_sec, LEAST(GREATEST(duration_sec + VALUES(duration_sec),
    CAST(VALUES(started_at) AS SIGNED) - CAST(started_at AS SIGNED)), 1800)),
  ended_at = VALUES(ended_at), last_heartbeat_at = VALUES(last_heartbeat_at),
  ip_hash = IF(ip_hash = '' AND VALUES(ip_hash) <> '', VALUES(ip_hash), ip_hash),
  ip_masked = IF(ip_masked = '' AND VALUES(ip_masked) <> '', VALUES(ip_masked), ip_masked))sql";

// Which of the batch's sessions and visitors their sites have rows for; {sessions} and
// {visitors} are ORs of "(site_id = ? AND column IN (...))", one per site.
constexpr std::string_view kSelectKnownSessionsAndVisitors = R"sql(
SELECT 's' AS kind, site_id, session_id AS value FROM zb_sessions WHERE {sessions}
UNION ALL
SELECT DISTINCT 'v', site_id, visitor_id FROM zb_sessions WHERE {visitors})sql";

const std::string& session_batch_head() {
  static const std::string head = fmt::format("INSERT INTO zb_sessions ({}) VALUES ", kSessionInsertColumns);
  return head;
}
const std::string& session_batch_tuple() {
  static const std::string tuple = "(" + placeholders(kSessionInsertColumnCount) + ")";
  return tuple;
}
const std::string& session_batch_tail() {
  static const std::string tail = std::string(" ON DUPLICATE KEY UPDATE ") + std::string(kSessionBatchMoveOn);
  return tail;
}

}  // namespace

void fold_session_event(SessionBatchEntry& e, bool first, std::string_view visitor_id, std::string_view path,
                        const SessionEvent& ev) {
  const std::string type = util::to_lower(util::trim_view(ev.event_type));
  if (first) {
    e.visitor_id = fit_column(visitor_id, 64);
    e.landing = fit_column(path, 512);
    e.channel = fit_column(ev.channel, 32);
    e.search_engine = fit_column(ev.search_engine, 32);
    e.search_keyword = fit_column(ev.search_keyword, 128);
    e.is_bot = ev.is_bot;
    e.device = fit_column(ev.device, 32);
    e.os = fit_column(ev.os, 32);
    e.browser = fit_column(ev.browser, 32);
    e.started_at = ev.ts;
    e.reach_at = ev.ts;
  } else {
    e.reach_at = std::max(e.reach_at + (type == "heartbeat" ? kHeartbeatSeconds : 0), ev.ts);
  }
  if (e.ip_hash.empty()) e.ip_hash = fit_column(ev.ip_hash, 64);
  if (e.ip_masked.empty()) e.ip_masked = fit_column(ev.ip_masked, 64);
  e.exit = fit_column(path, 512);
  e.ended_at = ev.ts;
  if (type == "pageview") ++e.pageviews;
  if (type == "heartbeat") ++e.heartbeats;
}

void merge_session_entry(SessionBatchEntry& into, const SessionBatchEntry& later) {
  if (into.ip_hash.empty()) into.ip_hash = later.ip_hash;
  if (into.ip_masked.empty()) into.ip_masked = later.ip_masked;
  into.exit = later.exit;
  into.ended_at = later.ended_at;
  into.reach_at = std::max(into.reach_at + later.heartbeats * kHeartbeatSeconds, later.reach_at);
  into.pageviews += later.pageviews;
  into.heartbeats += later.heartbeats;
}

Result<void> upsert_session_batch(db::Tx& tx, int64_t site_id,
                                  const std::vector<SessionBatchEntry>& entries) {
  if (entries.empty()) return {};
  return upsert_session_batches(tx, {{site_id, entries}});
}

Result<void> upsert_session_batches(db::Tx& tx,
                                    const std::map<int64_t, std::vector<SessionBatchEntry>>& by_site) {
  // One lookup for every site: the ranges of each site's sessions and visitors.
  std::string session_ranges, visitor_ranges;
  db::Args session_args, visitor_args;
  for (const auto& [site_id, entries] : by_site) {
    if (entries.empty()) continue;
    std::vector<std::string> visitors;
    for (const auto& e : entries) {
      if (!e.visitor_id.empty()) visitors.push_back(e.visitor_id);
    }
    session_ranges += fmt::format("{}(site_id = ? AND session_id IN ({}))",
                                  session_ranges.empty() ? "" : " OR ", placeholders(entries.size()));
    session_args.emplace_back(site_id);
    for (const auto& e : entries) session_args.emplace_back(fit_column(e.session_id, 64));
    if (visitors.empty()) continue;
    visitor_ranges += fmt::format("{}(site_id = ? AND visitor_id IN ({}))",
                                  visitor_ranges.empty() ? "" : " OR ", placeholders(visitors.size()));
    visitor_args.emplace_back(site_id);
    for (auto& v : visitors) visitor_args.emplace_back(std::move(v));
  }
  if (session_ranges.empty()) return {};
  const std::string sql =
      fmt::format(kSelectKnownSessionsAndVisitors, "sessions"_a = session_ranges,
                  "visitors"_a = visitor_ranges.empty() ? std::string("FALSE") : visitor_ranges);
  session_args.insert(session_args.end(), visitor_args.begin(), visitor_args.end());
  auto known = tx.query(sql, session_args);
  if (!known) return std::unexpected(known.error());
  using Key = std::pair<int64_t, std::string>;
  std::set<Key> sessions_seen, visitors_seen;
  for (const auto& r : *known) {
    (db::toStr(r["kind"]) == "s" ? sessions_seen : visitors_seen)
        .emplace(db::toInt64(r["site_id"]), db::toStr(r["value"]));
  }

  // Rows in (site, session id) order, so that concurrent batches lock shared rows in the same
  // order. A session is new only when no row of its site, and no session created earlier in this
  // call, has its non-empty visitor id.
  db::Args args;
  for (const auto& [site_id, entries] : by_site) {
    std::vector<bool> is_new(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const SessionBatchEntry& e = entries[i];
      if (sessions_seen.contains({site_id, fit_column(e.session_id, 64)})) continue;
      is_new[i] = e.visitor_id.empty() || !visitors_seen.contains({site_id, e.visitor_id});
      if (!e.visitor_id.empty()) visitors_seen.emplace(site_id, e.visitor_id);
    }
    std::vector<size_t> idx(entries.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(),
              [&](size_t a, size_t b) { return entries[a].session_id < entries[b].session_id; });
    for (size_t i : idx) {
      const SessionBatchEntry& e = entries[i];
      const bool exists = sessions_seen.contains({site_id, fit_column(e.session_id, 64)});
      // A new row lasts from its first event to the time the share reaches. An existing row gets
      // all the share's heartbeats and the time it reaches (see kSessionBatchMoveOn). A row another
      // batch creates in the same moment gets a new row's duration added, so it may run over by
      // the share's own length at most.
      const int64_t duration =
          exists ? e.heartbeats * kHeartbeatSeconds : std::min(e.reach_at - e.started_at, kMaxSessionSeconds);
      args.insert(args.end(), {site_id,
                               e.visitor_id,
                               fit_column(e.session_id, 64),
                               e.landing,
                               e.exit,
                               e.pageviews,
                               duration,
                               int64_t{e.pageviews < 2 ? 1 : 0},
                               e.channel,
                               e.search_engine,
                               e.search_keyword,
                               int64_t{e.is_bot ? 1 : 0},
                               int64_t{is_new[i] ? 1 : 0},
                               e.ip_hash,
                               e.ip_masked,
                               e.device,
                               e.os,
                               e.browser,
                               exists ? e.reach_at : e.started_at,
                               e.ended_at,
                               e.ended_at});
    }
  }
  const RowsInsert insert{session_batch_head(), session_batch_tuple(), session_batch_tail(),
                          kSessionInsertColumnCount};
  return exec_rows_insert(tx, insert, args);
}

void ensure_session_ip_columns_now(db::Database& database) {
  auto cols = database.GetAllPrepared(kSelectSessionIPColumns);
  if (!cols) {
    util::logf("[session] check columns: %v", cols.error().message);
    return;
  }
  bool has_hash = false, has_masked = false;
  for (const auto& r : *cols) {
    const std::string name = util::to_lower(util::trim_view(db::toStr(r["name"])));
    has_hash = has_hash || name == "ip_hash";
    has_masked = has_masked || name == "ip_masked";
  }
  // True when the column is there afterwards.
  auto addColumn = [&](const std::string& clause) {
    auto done = database.raw_pool().exec_text("ALTER TABLE `zb_sessions` " + clause);
    if (done) {
      util::logf("[session] zb_sessions schema patched: %s", clause);
      return true;
    }
    if (contains_lower(done.error().message, "duplicate column")) return true;
    util::logf("[session] alter zb_sessions: %v", done.error().message);
    return false;
  };
  if (!has_hash &&
      !addColumn(
          "ADD COLUMN `ip_hash` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '完整IP的哈希，用于独立IP去重'")) {
    return;
  }
  if (!has_masked) {
    addColumn("ADD COLUMN `ip_masked` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '脱敏展示IP' AFTER ip_hash");
  }
}

void EnsureSessionIPColumns(db::Database* database) {
  static std::once_flag once;
  std::call_once(once, [database] {
    if (database != nullptr) ensure_session_ip_columns_now(*database);
  });
}

bool backfillMissingSessionsDue(int64_t now) {
  static IntervalGate gate(kBackfillEveryS);
  return gate.due(now);
}

int64_t backfillMissingSessions(db::Database& database, int64_t site_id) {
  return backfillMissingSessions(database, site_id, now_unix());
}

int64_t backfillMissingSessions(db::Database& database, int64_t site_id, int64_t now) {
  if (site_id <= 0) return 0;
  EnsureSessionIPColumns(&database);
  const bool debug = debug_on();
  const int64_t since = add_local_days(now, -kBackfillDays);

  EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = since;
  scope.columns = {"site_id", "session_id",    "visitor_id",     "event_type", "path",
                   "channel", "search_engine", "search_keyword", "is_bot",     "ts"};
  auto from = EventsFromAlias(database, since, 0, "e", scope);
  if (!from) return 0;
  db::Args args = std::move(from->args);
  args.insert(args.end(), {site_id, since});
  auto rows = database.GetAllPrepared(fmt::format(kSelectPageViewsWithoutSession, fmt::arg("from", from->sql),
                                                  fmt::arg("limit", kBackfillMaxRows)),
                                      args);
  if (!rows || rows->empty()) return 0;

  std::vector<std::string> order;
  std::unordered_map<std::string, sessionDraft> drafts;
  for (const auto& r : *rows) {
    std::string sid = db::toStr(r["session_id"]);
    const int64_t ts = db::toInt(r["ts"]);
    std::string path = cut_path(r["path"]);
    auto [it, fresh] = drafts.try_emplace(sid);
    sessionDraft& d = it->second;
    if (fresh) {
      order.push_back(sid);
      d.VisitorID = db::toStr(r["visitor_id"]);
      d.Landing = path;
      d.Channel = db::toStr(r["channel"]);
      d.SearchEngine = db::toStr(r["search_engine"]);
      d.SearchKeyword = db::toStr(r["search_keyword"]);
      d.IsBot = db::toInt(r["is_bot"]);
      d.StartedAt = ts;
    }
    d.Exit = path;
    ++d.PageCount;
    if (ts > d.EndedAt) d.EndedAt = ts;
    if (ts > 0 && (ts < d.StartedAt || d.StartedAt == 0)) {
      d.StartedAt = ts;
      d.Landing = path;
    }
    if (d.VisitorID.empty()) d.VisitorID = db::toStr(r["visitor_id"]);
  }

  int64_t inserted = 0;
  for (const auto& sid : order) {
    const sessionDraft& d = drafts.at(sid);
    const bool is_new = !d.VisitorID.empty() && !visitor_seen(database, site_id, d.VisitorID);
    const int64_t duration = std::clamp<int64_t>(d.EndedAt - d.StartedAt, 0, kMaxSessionSeconds);
    auto done = database.InsertPrepared(
        backfill_insert(),
        {site_id, fit_column(d.VisitorID, 64), fit_column(sid, 64), fit_column(d.Landing, 512),
         fit_column(d.Exit, 512), d.PageCount, duration, int64_t{d.PageCount < 2 ? 1 : 0},
         fit_column(d.Channel, 32), fit_column(d.SearchEngine, 32), fit_column(d.SearchKeyword, 128), d.IsBot,
         int64_t{is_new ? 1 : 0}, d.StartedAt, d.EndedAt, d.EndedAt});
    if (!done) {
      if (debug) util::logf("[agg] session backfill insert: %v", done.error().message);
      continue;
    }
    ++inserted;
  }
  if (inserted > 0) util::logf("[agg] session backfill site=%d inserted=%d", site_id, inserted);
  return inserted;
}

int64_t backfillMissingSessions(int64_t site_id) {
  const auto database = core::GetDB();
  if (!database || site_id <= 0) return 0;
  return backfillMissingSessions(*database, site_id);
}

}  // namespace zb::pipeline
