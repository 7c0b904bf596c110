#pragma once
// Today's goal conversions and funnel step counts of one site, recomputed from the raw events on
// every pass of the aggregation worker and written to zb_goal_stats_daily and
// zb_funnel_stats_daily, with and without bot traffic.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "pipeline/match.h"
#include "pipeline/rollup/tally_sets.h"
#include "util/time_zone.h"

namespace zb::pipeline {

// Rows read from the event tables per page while matching.
inline constexpr size_t kGoalScanPageRows = 2000;
// Sessions whose matching a pass holds at once (a few tens of bytes each). A day of more sessions
// is read in shares of its sessions (by a hash of the session id), one share after another, so
// that what the matching holds does not grow with the day.
inline constexpr size_t kMaxGoalSessionsHeld = 500'000;

// Both roll-ups for today (from local midnight, no end), bots excluded first, then all traffic,
// from one read of the events.
void aggGoalsAndFunnels(db::Database& db, int64_t site_id);
// The same for the local day of `now` in the site's zone (nullptr: the server's; the aggregation
// pass hands over its own time and the site's zone), holding at most max_sessions sessions at once.
void aggGoalsAndFunnels(db::Database& db, int64_t site_id, int64_t now, const util::TimeZone* zone = nullptr,
                        size_t max_sessions = kMaxGoalSessionsHeld);
// The same on the process-wide handle (nothing without one).
void aggGoalsAndFunnels(int64_t site_id);

// The goals and funnels of one site for one day, counted while the day's events go by and then
// written: each event is tested against every live goal and walked through every live funnel, in
// each flavour that takes it (bots excluded takes only events that are not bots). What it holds
// per session (the goals met, the step each funnel waits for) is given up once it would hold more
// than max_sessions sessions; the day's events are then read again in shares of the sessions.
class GoalFunnelPass {
 public:
  // The day runs from start to end (its events stamped later count too; end only guides the
  // shares).
  GoalFunnelPass(db::Database& db, int64_t site_id, int64_t start, int64_t end,
                 size_t max_sessions = kMaxGoalSessionsHeld);
  ~GoalFunnelPass();
  GoalFunnelPass(const GoalFunnelPass&) = delete;
  GoalFunnelPass& operator=(const GoalFunnelPass&) = delete;

  // Reads the live goals and/or funnels; false when there is nothing to count.
  bool load(bool goals, bool funnels);
  // The flavours to count, in order: bots excluded (true), all traffic (false).
  void begin(std::initializer_list<bool> flavours);
  // One event since start with a non-empty session id; events come in time order. Once the
  // sessions held would pass the bound, nothing more is taken and overflowed() holds.
  void take(std::string_view session_id, std::string_view type, std::string_view name, std::string_view path,
            bool bot);
  bool overflowed() const { return overflowed_; }
  // Gives up what is held per session (the figures stay): after the last event.
  void settle();
  // Bytes held per session now.
  size_t held_bytes() const;
  // Begins the flavours and takes the site's events since start from the event tables; false
  // when they could not be read (nothing may be written then).
  bool scan(std::initializer_list<bool> flavours);
  // The figures of the begun flavours counted afresh from the event tables, in as many shares of
  // the sessions as the bound asks; false when the events could not be read.
  bool read_events();
  // The site's session rows started since start: all, and those that are not bots.
  struct SessionCounts {
    int64_t sessions = 0, uv = 0, sessions_nobot = 0, uv_nobot = 0;
  };
  // The goal rows (with the session figures since start: `counts` when given, else read from
  // the session rows) and the funnel rows.
  void write(const std::string& day, int64_t day_int, const SessionCounts* counts = nullptr);

 private:
  struct Flavour;
  struct FunnelPlan;
  void write_goals(const std::string& day, const SessionCounts* counts);
  size_t state_width() const;

  db::Database& db_;
  const int64_t site_, start_, end_;
  const size_t max_sessions_;
  size_t limit_;  // sessions held at most now: the bound, or none for a share that cannot be split
  std::vector<int64_t> goal_ids_;
  std::vector<EventMatcher> goals_;
  std::vector<FunnelPlan> plans_;
  std::vector<Flavour> flavours_;
  Interner sessions_;  // the held sessions, numbered
  bool overflowed_ = false;
};

// The live goals and funnels of the site as one text (ids and definitions, in the order the pass
// reads them): it changes whenever what the pass counts them by changes.
Result<std::string> live_goal_funnel_definitions(db::Database& db, int64_t site_id);

// One goal row per live goal of the site for the day: distinct sessions with a matching event
// since start, and the site's session rows (and their distinct visitors) started since start.
// Nothing is written when the site has no live goal or the events cannot be read.
void aggGoalsForDay(db::Database& db, int64_t site_id, int64_t start, const std::string& day,
                    bool bots_excluded);
// One row per step of every live funnel (at most 8 steps; funnels whose steps do not decode or
// have fewer than two are skipped): sessions whose events since start met the steps in order.
void aggFunnelsForDay(db::Database& db, int64_t site_id, int64_t start, int64_t day_int, bool bots_excluded);

}  // namespace zb::pipeline
