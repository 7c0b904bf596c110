#include "reports/rankings.h"

#include <algorithm>
#include <set>
#include <unordered_map>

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

constexpr int64_t kEntryExitLimit = 30;
constexpr int64_t kRebuildRowLimit = 20000;
// More distinct devices than the session rows of a window ever name.
constexpr int64_t kAllDevices = 1000;
// The daily rows of a ranking are summed in the server while the range holds at most this many
// (some 3,600 for 91 days of a shop's pages); past that the database groups them and hands over
// the ranking alone, so that a site of many keys a day never has its range held here.
constexpr size_t kMaxSummedDayRows = 20000;
// Runs of days without counted devices read from the session rows one by one; past this many the
// whole range is read from them at once.
constexpr size_t kMaxLiveRuns = 32;

void log_failure(std::string_view what, const Error& e) {
  util::logf("[reports] %s: %v", what, e.message);
}

// Ranking rows summed by key, the keys told apart as the dimension table tells them (utf8mb4_bin:
// trailing blanks do not count, and the first text of a key is the one shown), then ranked as
// GROUP BY dim_key ORDER BY pv DESC, dim_key ranks them: most pv first, equal pv in key order.
class RankSums {
 public:
  void add(const db::Rows& rows) {
    for (const auto& r : rows) add(db::toStr(r["dim_key"]), toInt64Any(r["pv"]), toInt64Any(r["uv"]));
  }
  void add(std::string key, int64_t pv, int64_t uv) {
    const std::string_view told_apart = util::bin_key(key);
    if (auto it = slots_.find(told_apart); it != slots_.end()) {
      rows_[it->second].pv += pv;
      rows_[it->second].uv += uv;
      return;
    }
    slots_.emplace(std::string(told_apart), rows_.size());
    rows_.push_back({std::move(key), pv, uv});
  }
  // At most limit rows (0: all).
  std::vector<RankRow> ranked(int64_t limit) && {
    std::sort(rows_.begin(), rows_.end(), [](const RankRow& a, const RankRow& b) {
      return a.pv != b.pv ? a.pv > b.pv : util::bin_less(a.dim_key, b.dim_key);
    });
    if (limit > 0 && static_cast<size_t>(limit) < rows_.size()) rows_.resize(static_cast<size_t>(limit));
    return std::move(rows_);
  }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>
      slots_;  // by key without trailing blanks
  std::vector<RankRow> rows_;
};

// The stored rows of one type over the scope's days: the daily rows while few enough to sum, else
// the ranking grouped by the database (at most limit keys; 0: all).
Result<db::Rows> stored_dim_rows(const ReportScope& s, const std::string& type, int64_t limit) {
  auto rows = dim_day_rows(*s.db, s.site_id, s.from, s.to, type, kMaxSummedDayRows + 1);
  if (rows && rows->size() > kMaxSummedDayRows)
    return dim_ranking(*s.db, s.site_id, s.from, s.to, type, limit);
  return rows;
}

// One rebuilt session.
struct sessEdge {
  std::string visitor;
  std::string landing;
  std::string exit;
};

}  // namespace

std::string channel_bucket(std::string_view channel) {
  if (channel == "bot") return "bot";
  if (channel == "organic_search") return "search";
  return "human";
}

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
  if (!s.db || s.site_id < 1) return {};
  const std::string type = dim_type(base, s.exclude_bots);
  auto rows = stored_dim_rows(s, type, limit);
  if (!rows) {
    log_failure("dimension " + type, rows.error());
    return {};
  }
  RankSums sums;
  sums.add(*rows);
  return std::move(sums).ranked(limit);
}

std::vector<RankRow> load_dim_or_live(const ReportScope& s, std::string_view base, int64_t limit,
                                      std::string_view what, const std::function<Result<db::Rows>()>& live) {
  std::vector<RankRow> rows = load_dim(s, base, limit);
  if (!rows.empty() || !s.has_site()) return rows;
  auto counted = live();
  if (!counted) {
    log_failure(what, counted.error());
    return rows;
  }
  return rank_rows(*counted);
}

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

std::pair<std::vector<RankRow>, std::vector<RankRow>> deriveEntryExitFromEvents(const ReportScope& s) {
  if (!s.db || s.site_id < 1) return {};
  auto rows = pageviews_by_session(*s.db, s.site_id, s.start, s.end, s.exclude_bots, kRebuildRowLimit);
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
    for (auto [aggs, path] : {std::pair{&entries, &e.landing}, std::pair{&exits, &e.exit}}) {
      pathAgg& a = (*aggs)[*path];
      a.pv++;
      if (!e.visitor.empty()) a.visitors.insert(e.visitor);
    }
  }
  return {topPathAggs(entries, kEntryExitLimit), topPathAggs(exits, kEntryExitLimit)};
}

std::pair<std::vector<RankRow>, std::vector<RankRow>> loadEntryExitDims(const ReportScope& s) {
  if (!s.db || s.site_id < 1) return {};
  std::vector<RankRow> entries = load_dim(s, "entry", kEntryExitLimit);
  std::vector<RankRow> exits = load_dim(s, "exit", kEntryExitLimit);
  for (auto [list, is_exit] : {std::pair{&entries, false}, std::pair{&exits, true}}) {
    if (!list->empty()) continue;
    auto rows = session_paths(*s.db, s.site_id, s.start, s.end, s.exclude_bots, is_exit, kEntryExitLimit);
    if (!rows)
      log_failure(is_exit ? "exit pages from sessions" : "entry pages from sessions", rows.error());
    else
      *list = rank_rows(*rows);
  }
  if (entries.empty() || exits.empty()) {
    auto [rebuilt_entries, rebuilt_exits] = deriveEntryExitFromEvents(s);
    if (entries.empty()) entries = std::move(rebuilt_entries);
    if (exits.empty()) exits = std::move(rebuilt_exits);
  }
  return {std::move(entries), std::move(exits)};
}

namespace {

// The windows [start, end) of the runs of days of the scope that the given days leave out.
std::vector<std::pair<int64_t, int64_t>> days_left_out(const ReportScope& s,
                                                       const std::set<std::string>& days) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t day = s.start; day < s.end;) {
    const int64_t next = pipeline::add_local_days(s.zone.get(), day, 1);
    if (next <= day) break;
    if (!days.contains(pipeline::local_day_text(s.zone.get(), day))) {
      const int64_t until = std::min(next, s.end);
      if (!runs.empty() && runs.back().second == day)
        runs.back().second = until;
      else
        runs.emplace_back(day, until);
    }
    day = next;
  }
  return runs;
}

}  // namespace

std::vector<RankRow> load_devices(const ReportScope& s, int64_t limit) {
  if (!s.has_site()) return {};
  // A day the roll-up counted devices for comes from its rows; the others (the days before the
  // worker counted them, a day it has not reached yet) from the session rows.
  auto counted_days = dim_days(*s.db, s.site_id, dim_type("device", false), s.from, s.to);
  if (!counted_days) log_failure("days of the device roll-up", counted_days.error());
  const std::set<std::string> rolled = counted_days ? std::move(*counted_days) : std::set<std::string>{};
  std::vector<std::pair<int64_t, int64_t>> live = days_left_out(s, rolled);
  if (live.empty()) return load_dim(s, "device", limit);
  if (rolled.empty() || live.size() > kMaxLiveRuns) {
    auto rows =
        device_split(*s.db, s.site_id, s.start, s.end, s.exclude_bots, limit > 0 ? limit : kAllDevices);
    if (!rows) log_failure("devices from sessions", rows.error());
    return rows ? rank_rows(*rows) : std::vector<RankRow>{};
  }
  RankSums sums;
  auto stored = stored_dim_rows(s, dim_type("device", s.exclude_bots), 0);
  if (!stored) log_failure("dimension devices", stored.error());
  if (stored) sums.add(*stored);
  for (const auto& [start, end] : live) {
    auto counted = device_split(*s.db, s.site_id, start, end, s.exclude_bots, kAllDevices);
    if (!counted) log_failure("devices from sessions", counted.error());
    if (counted) sums.add(*counted);
  }
  return std::move(sums).ranked(limit);
}

}  // namespace zb::reports
