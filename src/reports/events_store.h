#pragma once
// All SQL the reports run over the raw event tables (the monthly zb_events_YYYYMM tables, read
// through the event-table FROM builder): live counts of a window for when the roll-ups lag, and
// the page views the session reports rebuild from. A window is [start, end) in Unix seconds, end
// 0 meaning open; with bots excluded only rows with is_bot 0 count.
#include <cstdint>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

// One row: pv (page views), uv (distinct visitor_id of the page views) and sessions (distinct
// non-empty session_id of the page views).
Result<db::Row> live_event_totals(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded);
// Per date of ts in the database's time zone (day, a DATE): pv, uv, sessions as above; every
// event counts towards its day's row, so a day of heartbeats only has a row of zeros.
Result<db::Rows> live_events_by_day(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded);
// The same per hour of Unix time: hour_ts, pv, uv_approx, sessions.
Result<db::Rows> live_events_by_hour(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                     bool bots_excluded);
// dim_key (path), pv, uv of the page views with a path, most viewed first, at most limit.
Result<db::Rows> live_pages(db::Database& db, int64_t site_id, int64_t start, int64_t end, bool bots_excluded,
                            int64_t limit);
// dim_key (event_name), pv, uv of the named custom, track and event events, at most limit.
Result<db::Rows> live_custom_events(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded, int64_t limit);
// session_id, visitor_id, path, ts of the page views with a session and a path, by session id
// and then time, at most limit.
Result<db::Rows> pageviews_by_session(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                      bool bots_excluded, int64_t limit);
// session_id, visitor_id, path, channel, ts of the newest page views with a session, newest
// first, at most limit.
Result<db::Rows> newest_pageviews(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                  bool bots_excluded, int64_t limit);
// One row: pv (page views) and uv (distinct visitor_id of the page views) since a time.
Result<db::Row> pageviews_since(db::Database& db, int64_t site_id, int64_t since, bool bots_excluded);
// dim_key (path), pv of the page views since a time, most viewed first, at most limit.
Result<db::Rows> hot_pages_since(db::Database& db, int64_t site_id, int64_t since, bool bots_excluded,
                                 int64_t limit);
// One row: pv (page views) and uv (distinct visitor_id of all events) of a window.
Result<db::Row> live_day_totals(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                bool bots_excluded);

}  // namespace zb::reports
