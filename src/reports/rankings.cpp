/*
 * Builds the report rankings on top of read_ranking: plain dimension lists from the stored rows
 * alone, and lists whose uncovered days are counted live (entry and exit pages, devices). A
 * live-backed list falls back to counting the whole scope window live when the stored read fails.
 * Entry and exit pages are counted live from the session rows, and when those give nothing they
 * are rebuilt from page views grouped by session; both lists of one window are rebuilt once and
 * shared. No failure reaches the caller: each is logged, and the list falls back or comes out
 * empty.
 */
#include "reports/rankings.h"

#include <algorithm>
#include <memory>
#include <set>

#include "db/convert.h"
#include "pipeline/local_time.h"
#include "reports/events_store.h"
#include "reports/range_stats.h"
#include "reports/sessions_store.h"
#include "reports/stats_store.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

// Rows kept in each entry and exit list that loadEntryExitDims and deriveEntryExitFromEvents
// return.
constexpr int64_t kEntryExitLimit = 30;
// At most this many page view rows are read for one rebuild, so a busy window is rebuilt from a
// part of its views.
constexpr int64_t kRebuildRowLimit = 20000;

void log_failure(std::string_view what, const Error& e) {
  util::logf("[reports] %s: %v", what, e.message);
}

// One rebuilt session.
struct sessEdge {
  // Comes from the first row of the session whose visitor id is not empty; an empty value means
  // the session has none and adds to no list's uv.
  std::string visitor;
  std::string landing;
  std::string exit;
};

using EdgeLists = std::pair<std::vector<RankRow>, std::vector<RankRow>>;

// Both lists of [start, end) rebuilt from its page views, at most limit rows each (0: all).
EdgeLists rebuild_entry_exit(const ReportScope& s, int64_t start, int64_t end, int64_t limit);

db::Rows as_rows(const std::vector<RankRow>& ranking) {
  db::Rows out;
  out.reserve(ranking.size());
  for (const auto& r : ranking) out.push_back(db::Row{{"dim_key", r.dim_key}, {"pv", r.pv}, {"uv", r.uv}});
  return out;
}

}  // namespace

// Only the exact values "bot" and "organic_search" map elsewhere; any other channel, the empty one
// included, counts as "human".
std::string channel_bucket(std::string_view channel) {
  if (channel == "bot") return "bot";
  if (channel == "organic_search") return "search";
  return "human";
}

// Bot-free rows keep the base name and rows with bots get "_all", except "channel", which is never
// suffixed: for example ("device", false) gives "device_all".
std::string dim_type(std::string_view base, bool exclude_bots) {
  if (base == "channel" || exclude_bots) return std::string(base);
  return std::string(base) + "_all";
}

std::vector<RankRow> rank_rows(const db::Rows& rows) {
  std::vector<RankRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({db::toStr(r["dim_key"]), toInt64Any(r["pv"]), toInt64Any(r["uv"])});
  return out;
}

tmpl::Value rank_value(const std::vector<RankRow>& rows) {
  tmpl::Value::List list;
  list.reserve(rows.size());
  for (const auto& r : rows)
    list.push_back(tmpl::Value::map({{"dim_key", r.dim_key}, {"pv", r.pv}, {"uv", r.uv}}));
  return tmpl::Value(std::move(list));
}

std::vector<RankRow> load_dim(const ReportScope& s, std::string_view base, int64_t limit) {
  if (!s.has_site()) return {};
  const std::string type = dim_type(base, s.exclude_bots);
  auto rows = read_ranking(s, type, limit, nullptr);
  if (!rows) {
    log_failure("dimension " + type, rows.error());
    return {};
  }
  return std::move(*rows);
}

// The live counts stand only for the days the roll-up does not cover; the other days come from the
// stored rows.
std::vector<RankRow> load_dim_or_live(const ReportScope& s, std::string_view base, int64_t limit,
                                      std::string_view what, const LiveRanking& live) {
  if (!s.has_site()) return {};
  const std::string type = dim_type(base, s.exclude_bots);
  const LiveSource source = uncovered_days(s, live);
  auto rows = read_ranking(s, type, limit, &source);
  if (rows) return std::move(*rows);
  log_failure("dimension " + type, rows.error());
  // Fallback after a failed stored read: the whole scope window is counted live with the same
  // limit.
  auto counted = live(s.start, s.end, limit);
  if (!counted) {
    log_failure(what, counted.error());
    return {};
  }
  return rank_rows(*counted);
}

// uv is the number of distinct visitors; pv ties keep the ascending path order of the map, and a
// limit of 0 or above the count keeps every row.
std::vector<RankRow> topPathAggs(const std::map<std::string, pathAgg>& aggs, int64_t limit) {
  std::vector<RankRow> items;
  items.reserve(aggs.size());
  for (const auto& [path, a] : aggs) items.push_back({path, a.pv, static_cast<int64_t>(a.visitors.size())});
  // The map is in byte order of the path already; a stable sort keeps it among equal counts.
  std::stable_sort(items.begin(), items.end(),
                   [](const RankRow& a, const RankRow& b) { return a.pv > b.pv; });
  if (limit > 0 && static_cast<size_t>(limit) < items.size()) items.resize(static_cast<size_t>(limit));
  return items;
}

namespace {

EdgeLists rebuild_entry_exit(const ReportScope& s, int64_t start, int64_t end, int64_t limit) {
  if (!s.has_site()) return {};
  // Landing is the first row seen for a session and exit the last, so the order of these rows
  // decides both; a session of one view has landing equal to exit.
  auto rows = pageviews_by_session(*s.db, s.site_id, start, end, s.exclude_bots, kRebuildRowLimit);
  if (!rows) {
    log_failure("entry and exit pages from page views", rows.error());
    return {};
  }
  std::map<std::string, size_t> index;
  std::vector<sessEdge> sessions;
  for (const auto& r : *rows) {
    const std::string sid = db::toStr(r["session_id"]);
    const std::string visitor = db::toStr(r["visitor_id"]);
    const std::string path = db::toStr(r["path"]);
    auto [it, fresh] = index.try_emplace(sid, sessions.size());
    if (fresh) {
      sessions.push_back({visitor, path, path});
      continue;
    }
    sessEdge& e = sessions[it->second];
    e.exit = path;
    if (e.visitor.empty()) e.visitor = visitor;
  }
  std::map<std::string, pathAgg> entries, exits;
  for (const auto& e : sessions) {
    // Each session adds 1 pv to its landing path in entries and 1 to its exit path in exits; for
    // example a session over /a, /b, /c counts /a once as entry and /c once as exit.
    for (auto [aggs, path] : {std::pair{&entries, &e.landing}, std::pair{&exits, &e.exit}}) {
      pathAgg& a = (*aggs)[*path];
      a.pv++;
      if (!e.visitor.empty()) a.visitors.insert(e.visitor);
    }
  }
  return {topPathAggs(entries, limit), topPathAggs(exits, limit)};
}

}  // namespace

std::pair<std::vector<RankRow>, std::vector<RankRow>> deriveEntryExitFromEvents(const ReportScope& s) {
  return rebuild_entry_exit(s, s.start, s.end, kEntryExitLimit);
}

std::pair<std::vector<RankRow>, std::vector<RankRow>> loadEntryExitDims(const ReportScope& s) {
  if (!s.has_site()) return {};
  // Both lists of a window are rebuilt at most once.
  std::map<std::pair<int64_t, int64_t>, EdgeLists> rebuilt;
  // The closures capture s and the map by reference, so they may run only while this call is in
  // progress, as both load_dim_or_live calls below do.
  auto from_sessions = [&](bool is_exit) -> LiveRanking {
    return [&, is_exit](int64_t start, int64_t end, int64_t limit) -> Result<db::Rows> {
      auto rows = session_paths(*s.db, s.site_id, start, end, s.exclude_bots, is_exit, limit);
      if (!rows)
        log_failure(is_exit ? "exit pages from sessions" : "entry pages from sessions", rows.error());
      // A failed or empty session query falls through to the rebuild from page views.
      if (rows && !rows->empty()) return rows;
      auto it = rebuilt.find({start, end});
      if (it == rebuilt.end())
        it = rebuilt.emplace(std::pair{start, end}, rebuild_entry_exit(s, start, end, 0)).first;
      return as_rows(is_exit ? it->second.second : it->second.first);
    };
  };
  return {load_dim_or_live(s, "entry", kEntryExitLimit, "entry pages", from_sessions(false)),
          load_dim_or_live(s, "exit", kEntryExitLimit, "exit pages", from_sessions(true))};
}

std::vector<RankRow> load_devices(const ReportScope& s, int64_t limit) {
  if (!s.has_site()) return {};
  // A day the roll-up counted devices for comes from its rows; the others (the days before the
  // worker counted them, a day it has not reached yet) from the session rows.
  auto counted_days = dim_days(*s.db, s.site_id, dim_type("device", false), s.from, s.to);
  if (!counted_days) log_failure("days of the device roll-up", counted_days.error());
  // Held through a shared pointer so that each copy of the day test shares the one set and keeps
  // it alive.
  auto rolled = std::make_shared<const std::set<std::string>>(counted_days ? std::move(*counted_days)
                                                                           : std::set<std::string>{});
  const LiveSource sessions{[rolled](const std::string& day) { return !rolled->contains(day); },
                            [&s](int64_t start, int64_t end, int64_t max_rows) {
                              return device_split(*s.db, s.site_id, start, end, s.exclude_bots, max_rows);
                            }};
  auto rows = read_ranking(s, dim_type("device", s.exclude_bots), limit, &sessions);
  if (!rows) {
    log_failure("devices", rows.error());
    return {};
  }
  return std::move(*rows);
}

}  // namespace zb::reports
