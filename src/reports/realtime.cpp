// The realtime figures shared by the realtime page and its API: visitors online (a heartbeat in
// the last 120 seconds), visitors, page views and top pages of the last 300 seconds, and today's
// page views and visitors.
#include <algorithm>

#include "db/convert.h"
#include "pipeline/local_time.h"
#include "reports/events_store.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "reports/sessions_store.h"
#include "reports/stats_store.h"
#include "util/log.h"

namespace zb::reports {

namespace {

// The window of the last minutes: recent visitors, page views and hot pages count from now minus
// 300 seconds, and CountRecentUV falls back to it when it is given a window below 1 second.
constexpr int64_t kRecentWindowSec = 300;
constexpr int64_t kMaxHotPages = 15;

void log_failure(std::string_view what, const Error& e) {
  util::logf("[realtime] %s: %v", what, e.message);
}

}  // namespace

int64_t CountOnlineVisitors(db::Database* database, int64_t site_id, int64_t window_sec, bool bots_excluded,
                            int64_t now) {
  if (!database || site_id < 1) return 0;
  if (window_sec <= 0) window_sec = kOnlineWindowSec;
  // A window of 0 or less first takes the 120-second default, and any window is then held to
  // 60..180 seconds, so 30 becomes 60 and 600 becomes 180. A query failure is logged and counts as
  // 0.
  window_sec = std::clamp<int64_t>(window_sec, 60, 180);
  auto n = online_visitors(*database, site_id, now - window_sec, bots_excluded);
  if (!n) {
    log_failure("online visitors", n.error());
    return 0;
  }
  return *n;
}

int64_t CountRecentUV(db::Database* database, int64_t site_id, int64_t window_sec, bool bots_excluded,
                      int64_t now) {
  if (!database || site_id <= 0) return 0;
  // Unlike the online count, this window has no upper bound, so a caller can ask for any span back
  // from now.
  if (window_sec < 1) window_sec = kRecentWindowSec;
  auto row = pageviews_since(*database, site_id, now - window_sec, bots_excluded);
  if (!row) {
    log_failure("recent visitors", row.error());
    return 0;
  }
  return toInt64Any(row->get("uv"));
}

std::pair<int64_t, int64_t> CountTodayTotals(db::Database* database, int64_t site_id, bool bots_excluded,
                                             int64_t now, const util::TimeZone* zone) {
  if (!database || site_id <= 0) return {0, 0};
  // The day text is today in the site's zone at now. A failed read is logged and then handled like
  // a missing row, so the answer falls back to the live count below.
  auto stored = daily_row(*database, site_id, pipeline::local_day_text(zone, now), bots_excluded);
  if (!stored) log_failure("today's daily row", stored.error());
  if (stored && stored->has_value()) return {toInt64Any((**stored)["pv"]), toInt64Any((**stored)["uv"])};
  // The live window runs from the local midnight of now to the midnight one local day later. A
  // failure there gives (0, 0).
  const int64_t midnight = pipeline::local_midnight(zone, now);
  auto live = live_day_totals(*database, site_id, midnight, pipeline::add_local_days(zone, midnight, 1),
                              bots_excluded);
  if (!live) {
    log_failure("today live", live.error());
    return {0, 0};
  }
  return {toInt64Any(live->get("pv")), toInt64Any(live->get("uv"))};
}

RealtimeFigures load_realtime(db::Database* database, int64_t site_id, bool bots_excluded, int64_t now,
                              const util::TimeZone* zone) {
  RealtimeFigures f;
  f.online = CountOnlineVisitors(database, site_id, kOnlineWindowSec, bots_excluded, now);
  f.uv_5m = CountRecentUV(database, site_id, kRecentWindowSec, bots_excluded, now);
  std::tie(f.today_pv, f.today_uv) = CountTodayTotals(database, site_id, bots_excluded, now, zone);
  // The three counts above already return zeros without a database or site. This guard stops the
  // two direct queries below, which leaves pv_5m at 0 and hot_pages empty.
  if (!database || site_id < 1) return f;
  // pv_5m comes from the same pageviews_since query that CountRecentUV reads uv from, so that
  // query runs a second time here. Each failure is logged and leaves only its own figure at its
  // default.
  if (auto row = pageviews_since(*database, site_id, now - kRecentWindowSec, bots_excluded); !row)
    log_failure("recent page views", row.error());
  else
    f.pv_5m = toInt64Any(row->get("pv"));
  // At most 15 pages are kept, turned into rank rows in the order the query returns.
  if (auto rows = hot_pages_since(*database, site_id, now - kRecentWindowSec, bots_excluded, kMaxHotPages);
      !rows)
    log_failure("hot pages", rows.error());
  else
    f.hot_pages = rank_rows(*rows);
  return f;
}

}  // namespace zb::reports
