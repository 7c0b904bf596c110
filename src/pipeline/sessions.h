#pragma once
// Visitor sessions: one zb_sessions row per (site, session id of the tracker), written by the
// intake for every stored event, patched once per process with the two address columns, and
// rebuilt by the aggregation worker for recent page views that have no row.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"

namespace zb::pipeline {

inline constexpr int64_t kHeartbeatSeconds = 15;
inline constexpr int64_t kMaxSessionSeconds = 1800;

// What one event brings to its session row.
struct SessionEvent {
  std::string_view channel;
  std::string_view search_engine;
  std::string_view search_keyword;
  bool is_bot = false;
  std::string_view device;
  std::string_view os;
  std::string_view browser;
  std::string_view ip_hash;
  std::string_view ip_masked;
  std::string_view event_type;
  int64_t ts = 0;
};

// Creates the session row on its first event or moves it on: exit path and end time always;
// page count (and bounce) for page views; duration (15 s a heartbeat, at most 1800) for
// heartbeats; the address columns only while they are empty. The counters are raised inside
// the statement, so concurrent batches of one session never lose a count, and a session created
// by another batch at the same moment becomes an update. An empty session id does nothing.
void upsertSession(db::Database& db, int64_t site_id, std::string_view visitor_id,
                   std::string_view session_id, std::string_view path, const SessionEvent& ev);
// The same on the process-wide handle (nothing without one).
void upsertSession(int64_t site_id, std::string_view visitor_id, std::string_view session_id,
                   std::string_view path, const SessionEvent& ev);

// Adds ip_hash and ip_masked to zb_sessions when they are missing; runs at most once per process
// (also when that run failed); callers that arrive while it runs wait for it.
void EnsureSessionIPColumns(db::Database* db);
// The patch itself, without the once-per-process latch.
void ensure_session_ip_columns_now(db::Database& db);

// The backfill gate: true at most once per 120 s (the first call of the process is due).
bool backfillMissingSessionsDue(int64_t now);

// Builds session rows for the site's page views of the last 14 days whose session has no row
// (at most 8000 page views a run). Returns the number of rows inserted.
int64_t backfillMissingSessions(db::Database& db, int64_t site_id);
// The same on the process-wide handle (0 without one).
int64_t backfillMissingSessions(int64_t site_id);

}  // namespace zb::pipeline
