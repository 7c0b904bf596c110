// GET /user/sessions: template sessions.html. The latest 100 sessions of the range from
// zb_sessions, or, when the table has none for the range, rebuilt from the newest 5000 page views.
#include <algorithm>
#include <ctime>
#include <map>

#include "core/locale.h"
#include "core/page/masking.h"
#include "core/page/render.h"
#include "db/convert.h"
#include "pipeline/sessions.h"
#include "reports/events_store.h"
#include "reports/handlers.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "reports/report_page.h"
#include "reports/sessions_store.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

// The page shows at most 100 sessions. A rebuild reads at most the 5000 newest page views, so a
// rebuilt session that began earlier counts only the views that were read.
constexpr int64_t kMaxSessions = 100;
constexpr int64_t kMaxRebuildPageviews = 5000;

// One session rebuilt from page views.
struct draft {
  std::string visitor;
  // The path of the view with the earliest positive timestamp.
  std::string landing;
  // The path of the last view walked, which is the newest one.
  std::string exit;
  int64_t pages = 0;
  std::string channel;
  // The earliest positive timestamp, and the latest timestamp, of the session's views.
  int64_t start = 0;
  int64_t end = 0;
};

// Keeps the session id beside its draft, so that sorting moves the two together.
struct ranked {
  std::string session_id;
  draft d;
};

// A session's start as wall time in the site's zone (nullptr: the server's).
std::string start_text(int64_t t, bool is_range, const util::TimeZone* zone) {
  // A time of 0 or less is shown as its plain number.
  if (t <= 0) return std::to_string(t);
  const db::DateTime lt = wall_time(zone, t);
  // A range shows month-day with hours:minutes, since the day varies; a single day shows
  // hours:minutes:seconds.
  if (is_range) return util::sprintf("%02d-%02d %02d:%02d", lt.month, lt.day, lt.hour, lt.minute);
  return util::sprintf("%02d:%02d:%02d", lt.hour, lt.minute, lt.second);
}

tmpl::Value completed(const db::Row& row, bool is_range, const util::TimeZone* zone) {
  DataMap m;
  // Every column is copied first. The derived keys then replace started_at and add channel_bucket,
  // the address display and the two flags, which are true only for the value 1.
  for (const auto& [name, value] : row) m[name] = core::db_value(value);
  const int64_t started = toInt64Any(row["started_at"]);
  m["started_at"] = started > 0 ? tmpl::Value(start_text(started, is_range, zone)) : tmpl::Value(started);
  m["channel_bucket"] = channel_bucket(db::toStr(row["channel"]));
  m["ip_masked"] = session_ip_display(db::toStr(row["ip_masked"]), db::toStr(row["ip_hash"]));
  m["is_new"] = toInt64Any(row["is_new_visitor"]) == 1;
  m["is_bounce"] = toInt64Any(row["bounce"]) == 1;
  return tmpl::Value(std::move(m));
}

}  // namespace

// Tries, in order: the trimmed masked address; the MaskIP of the hash, unless that is empty or
// "***"; an empty string when there is no hash; otherwise "****" for a hash without a dot, or the
// hash itself when it has one.
std::string session_ip_display(const std::string& ip_masked, const std::string& ip_hash) {
  std::string masked = util::trim(ip_masked);
  if (!masked.empty()) return masked;
  masked = core::MaskIP(ip_hash);
  if (!masked.empty() && masked != "***") return masked;
  if (ip_hash.empty()) return "";
  return ip_hash.find('.') == std::string::npos ? "****" : ip_hash;
}

db::Rows loadSessionsFromEvents(db::Database* database, int64_t site_id, int64_t start, int64_t end,
                                bool bots_excluded, int64_t limit) {
  if (!database || site_id <= 0 || limit <= 0) return {};
  auto rows = newest_pageviews(*database, site_id, start, end, bots_excluded, kMaxRebuildPageviews);
  if (!rows) {
    util::logf("[reports] sessions from page views: %v", rows.error().message);
    return {};
  }
  // Maps each session id to its position in sessions. Every view of a session then accumulates in
  // one draft, while sessions keep the order in which they were first seen.
  std::map<std::string, size_t> index;
  std::vector<ranked> sessions;
  // The rows come newest first; the walk goes from the oldest to the newest.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    const db::Row& r = *it;
    const std::string sid = db::toStr(r["session_id"]);
    const std::string visitor = db::toStr(r["visitor_id"]);
    const std::string path = db::toStr(r["path"]);
    const std::string channel = db::toStr(r["channel"]);
    const int64_t ts = toInt64Any(r["ts"]);
    auto [pos, fresh] = index.try_emplace(sid, sessions.size());
    // A new session starts with this view's visitor, its path as both landing and exit, its
    // channel, and its ts as both start and end. Pages starts at 0 and is counted up right below.
    if (fresh) sessions.push_back({sid, {visitor, path, path, 0, channel, ts, ts}});
    draft& d = sessions[pos->second].d;
    d.pages++;
    d.exit = path;
    // Only a positive ts can set the start, and a start of 0 gives way to the first positive one.
    // For example, views at ts 0 and then 50 leave start 50, with the second view's path as the
    // landing page.
    if (ts > 0 && (ts < d.start || d.start == 0)) {
      d.start = ts;
      d.landing = path;
    }
    if (ts > d.end) d.end = ts;
    // Blank fields of the first view are filled from the later views.
    if (d.landing.empty()) d.landing = path;
    if (d.visitor.empty()) d.visitor = visitor;
    if (d.channel.empty()) d.channel = channel;
  }
  // Sorts by newest start first. std::sort is not stable, so sessions with equal starts have no
  // fixed order.
  std::sort(sessions.begin(), sessions.end(),
            [](const ranked& a, const ranked& b) { return a.d.start > b.d.start; });
  // The cut comes after the sort, so the limit keeps the newest sessions.
  if (sessions.size() > static_cast<size_t>(limit)) sessions.resize(static_cast<size_t>(limit));

  db::Rows out;
  out.reserve(sessions.size());
  for (const auto& [sid, d] : sessions) {
    // Rebuilt rows take the columns that completed() reads from stored sessions, and the columns
    // page views lack are empty or 0. Duration is end minus start, never below 0, and one page
    // counts as a bounce. For example, views at 100 and 160 give duration 60, page_count 2 and
    // bounce 0.
    out.push_back(db::Row{{"session_id", sid},
                          {"visitor_id", d.visitor},
                          {"landing_path", d.landing},
                          {"exit_path", d.exit},
                          {"page_count", d.pages},
                          {"duration_sec", std::max<int64_t>(0, d.end - d.start)},
                          {"bounce", int64_t{d.pages < 2 ? 1 : 0}},
                          {"channel", d.channel},
                          {"device", ""},
                          {"os", ""},
                          {"browser", ""},
                          {"ip_hash", ""},
                          {"ip_masked", ""},
                          {"is_new_visitor", int64_t{0}},
                          {"started_at", d.start},
                          {"ended_at", d.end}});
  }
  return out;
}

void sessions_data(DataMap& data, const ReportScope& s, bool is_range) {
  tmpl::Value::List list;
  if (s.has_site()) {
    pipeline::EnsureSessionIPColumns(s.db);
    db::Rows rows;
    if (auto stored = session_list(*s.db, s.site_id, s.start, s.end, s.exclude_bots, kMaxSessions); !stored)
      util::logf("[reports] sessions: %v", stored.error().message);
    else
      rows = std::move(*stored);
    // An empty list, whether from no stored sessions or from a logged read failure, falls back to
    // the rebuild with the same window, bot switch and cap of 100.
    if (rows.empty())
      rows = loadSessionsFromEvents(s.db, s.site_id, s.start, s.end, s.exclude_bots, kMaxSessions);
    for (const auto& row : rows) list.push_back(completed(row, is_range, s.zone.get()));
  }
  // Without a site, Sessions is an empty list, but both keys are still set.
  data["Sessions"] = tmpl::Value(std::move(list));
  data["ExcludeBots"] = s.exclude_bots;
}

void HandleUserSessions(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_sessions", "sessions");
  if (!page) return;
  // IsRange picks the start-time format: month-day with hours:minutes for a range,
  // hours:minutes:seconds for a single day.
  sessions_data(page->data(), page->scope, page->ctx.IsRange);
  core::Render(w, "sessions.html", page->record);
}

}  // namespace zb::reports
