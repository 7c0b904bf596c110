#pragma once
// All SQL the reports run over zb_sessions: live session figures of a window for when the
// roll-ups lag, the device split, entry and exit pages, the session list and the visitors online
// now. Sessions are taken by started_at in [start, end); with bots excluded only rows with
// is_bot 0 count.
#include <cstdint>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

// One row: sessions (rows), bounces (bounce 1), avg_duration (seconds, 0 without rows),
// new_visitors (is_new_visitor 1) and ip (distinct non-empty ip_hash).
Result<db::Row> live_session_totals(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                    bool bots_excluded);
// Per date of started_at in the database's time zone (day, a DATE): sessions, ip, bounces,
// avg_duration and new_visitors as above.
Result<db::Rows> live_sessions_by_day(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                      bool bots_excluded);
// Per hour of Unix time: hour_ts, sessions.
Result<db::Rows> live_sessions_by_hour(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                                       bool bots_excluded);
// dim_key (the device, "unknown" when empty) and pv (sessions), most first, at most limit.
Result<db::Rows> device_split(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                              bool bots_excluded, int64_t limit);
// dim_key (landing_path, or exit_path when exits), pv (sessions), uv (distinct visitor_id) of
// the sessions with that path, most first, at most limit.
Result<db::Rows> session_paths(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                               bool bots_excluded, bool exits, int64_t limit);
// Every column of the newest sessions (by started_at), at most limit.
Result<db::Rows> session_list(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                              bool bots_excluded, int64_t limit);
// Distinct visitor_id of the sessions whose last_heartbeat_at is at or after since.
Result<int64_t> online_visitors(db::Database& db, int64_t site_id, int64_t since, bool bots_excluded);

}  // namespace zb::reports
