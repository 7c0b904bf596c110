#pragma once
// Visitor sessions: one zb_sessions row per (site, session id of the tracker), written by the
// intake for every stored event, patched once per process with the two address columns, and
// rebuilt by the aggregation worker for recent page views that have no row.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "util/error.h"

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
// page count (and bounce) for page views; the address columns only while they are empty. The
// duration grows by 15 s a heartbeat and reaches at least from the first event to each later
// one, at most 1800 s: a visit of a few pages read for less than a heartbeat's interval still
// lasts what it lasted. The counters are raised inside the statement, so concurrent batches of
// one session never lose a count, and a session created by another batch at the same moment
// becomes an update. An empty session id does nothing.
void upsertSession(db::Database& db, int64_t site_id, std::string_view visitor_id,
                   std::string_view session_id, std::string_view path, const SessionEvent& ev);
// The same on the process-wide handle (nothing without one).
void upsertSession(int64_t site_id, std::string_view visitor_id, std::string_view session_id,
                   std::string_view path, const SessionEvent& ev);

// One session's share of a batch of events, folded in event order: what its row gets when the
// batch creates it, and how an existing row moves on (the same end state as upsertSession called
// for each event in turn).
struct SessionBatchEntry {
  std::string session_id;
  std::string visitor_id;  // of the first event
  std::string landing;     // path of the first event
  std::string exit;        // path of the last event
  int64_t pageviews = 0;
  int64_t heartbeats = 0;  // all of them; a heartbeat that creates the row adds no duration
  std::string channel, search_engine, search_keyword;  // of the first event
  bool is_bot = false;
  std::string device, os, browser, ip_hash, ip_masked;
  int64_t started_at = 0;  // time of the first event
  int64_t ended_at = 0;    // time of the last event
  // The time the share reaches: its first event's time, moved on by each later event to the
  // greater of its own time and the reach so far plus the event's heartbeat seconds. A row
  // lasts at least from its start to the reach of every share.
  int64_t reach_at = 0;
};
// Starts (first) or moves on an entry with one event.
void fold_session_event(SessionBatchEntry& entry, bool first, std::string_view visitor_id,
                        std::string_view path, const SessionEvent& ev);
// Folds the entry of a later batch of the same session into the earlier one: the same as folding
// the later batch's events into it.
void merge_session_entry(SessionBatchEntry& into, const SessionBatchEntry& later);
// Writes every entry inside the caller's transaction: one lookup of which sessions and visitors
// the site already has (a session created here is new only when no row of the site, and no
// earlier session created by this batch, has its non-empty visitor id), then one multi-row
// insert that updates the rows that exist.
Result<void> upsert_session_batch(db::Tx& tx, int64_t site_id, const std::vector<SessionBatchEntry>& entries);
// The same for the entries of several sites at once: one lookup and one multi-row insert.
Result<void> upsert_session_batches(db::Tx& tx,
                                    const std::map<int64_t, std::vector<SessionBatchEntry>>& by_site);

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
// The same with the 14 days counted back from `now` (the aggregation pass hands over its own time).
int64_t backfillMissingSessions(db::Database& db, int64_t site_id, int64_t now);
inline constexpr int kBackfillDays = 14;
// The same on the process-wide handle (0 without one).
int64_t backfillMissingSessions(int64_t site_id);

}  // namespace zb::pipeline
