#include "pipeline/rollup/goal_rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "core/db_handle.h"
#include "db/convert.h"
#include "pipeline/event_reads.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "pipeline/multi_row.h"
#include "pipeline/rollup/rollup_log.h"
#include "util/log.h"

namespace zb::pipeline {

namespace {

constexpr std::string_view kSelectLiveGoals = R"sql(
SELECT id, match_type, match_value FROM zb_goals WHERE site_id = ? AND status = 1 ORDER BY id)sql";

// The session figures of both flavours: all rows, and the non-bot ones (suffix _nobot).
constexpr std::string_view kCountSessionsSince = R"sql(
SELECT COUNT(*) AS sessions, COUNT(DISTINCT visitor_id) AS uv,
       SUM(is_bot = 0) AS sessions_nobot, COUNT(DISTINCT IF(is_bot = 0, visitor_id, NULL)) AS uv_nobot
FROM zb_sessions
WHERE site_id = ? AND started_at >= ?)sql";

constexpr RowsInsert kUpsertGoalStats = {
    .head =
        "INSERT INTO zb_goal_stats_daily (goal_id, day, bots_excluded, conversions, sessions, uv, "
        "updated_at) "
        "VALUES ",
    .tuple = "(?, ?, ?, ?, ?, ?, ?)",
    .tail =
        " ON DUPLICATE KEY UPDATE conversions = VALUES(conversions), sessions = VALUES(sessions), "
        "uv = VALUES(uv), updated_at = VALUES(updated_at)",
    .width = 7,
};

constexpr std::string_view kSelectLiveFunnels = R"sql(
SELECT id, steps_json FROM zb_funnels WHERE site_id = ? AND status = 1 ORDER BY id)sql";

// What the two reads above give, in one statement: the goals, then the funnels.
constexpr std::string_view kSelectLiveDefinitions = R"sql(
SELECT 'g' AS kind, id, match_type AS a, match_value AS b FROM zb_goals WHERE site_id = ? AND status = 1
UNION ALL
SELECT 'f', id, steps_json, '' FROM zb_funnels WHERE site_id = ? AND status = 1
ORDER BY kind DESC, id)sql";

constexpr RowsInsert kUpsertFunnelStats = {
    .head = "INSERT INTO zb_funnel_stats_daily (funnel_id, day, step_index, users_count, channel) VALUES ",
    .tuple = "(?, ?, ?, ?, ?)",
    .tail = " ON DUPLICATE KEY UPDATE users_count = VALUES(users_count)",
    .width = 5,
};

// Columns the matchers read, in this order.
const std::vector<std::string>& match_columns() {
  static const std::vector<std::string> cols = {"session_id", "event_type", "event_name", "path", "is_bot"};
  return cols;
}

// Where ts comes in a row of match_columns.
constexpr size_t kMatchTs = 5;

// The most shares a day's sessions are read in; a share is then read whatever it holds.
constexpr uint64_t kMaxSessionShares = 4096;

// One share of the sessions: those whose session id's CRC32 leaves `residue` modulo `modulus`
// (ids equal byte for byte fall into the same share).
struct SessionShare {
  uint64_t modulus = 1, residue = 0;
};

// The events of a share of the sessions (modulus above 1), ANDed to those with a session.
constexpr std::string_view kInSessionShare = R"sql( AND CRC32(`session_id`) % {modulus} = {residue})sql";

// Today's events of the site with a session in the share, in time order (all of them; the
// flavours filter bots themselves), until fn answers false.
Result<void> scan_today_events(db::Database& database, int64_t site_id, int64_t start,
                               const SessionShare& share, const EventRowWhileFn& fn) {
  EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = start;
  scope.columns = match_columns();
  std::string where = "`session_id` <> ''";
  if (share.modulus > 1)
    where +=
        fmt::format(kInSessionShare, fmt::arg("modulus", share.modulus), fmt::arg("residue", share.residue));
  return scan_events_while(database, scope, where, kGoalScanPageRows, fn);
}

// The shares one that overflowed is split into: as many as the part of its day read so far
// (from start to the last event read, of start to end) says it needs to hold at most half the
// bound each, at least two, and no more than kMaxSessionShares in all.
std::vector<SessionShare> split_share(const SessionShare& share, int64_t start, int64_t end,
                                      int64_t last_ts) {
  const double read =
      static_cast<double>(last_ts - start + 1) / static_cast<double>(std::max<int64_t>(1, end - start));
  uint64_t parts = 2;
  while (parts < 1024 && static_cast<double>(parts) * read < 2.0) parts *= 2;
  while (parts > 1 && share.modulus * parts > kMaxSessionShares) parts /= 2;
  std::vector<SessionShare> out;
  for (uint64_t j = 0; j < parts; ++j)
    out.push_back({share.modulus * parts, share.residue + j * share.modulus});
  return out;
}

}  // namespace

struct GoalFunnelPass::FunnelPlan {
  int64_t id = 0;
  std::vector<EventMatcher> steps;
};

// The goal and funnel figures of one flavour while the events go by.
struct GoalFunnelPass::Flavour {
  bool bots_excluded = true;
  std::vector<int64_t> conversions;           // per goal: sessions with a match
  std::vector<std::vector<int64_t>> reached;  // per funnel: sessions per step
  // Per held session (state_width bytes from its number on): a bit per goal it has met, then per
  // funnel the step it waits for.
  std::vector<uint8_t> state;
};

GoalFunnelPass::GoalFunnelPass(db::Database& database, int64_t site_id, int64_t start, int64_t end,
                               size_t max_sessions)
    : db_(database),
      site_(site_id),
      start_(start),
      end_(end),
      max_sessions_(max_sessions),
      limit_(max_sessions) {}

GoalFunnelPass::~GoalFunnelPass() = default;

Result<std::string> live_goal_funnel_definitions(db::Database& database, int64_t site_id) {
  auto rows = database.GetAllPrepared(kSelectLiveDefinitions, {site_id, site_id});
  if (!rows) return fail_wrap("goal and funnel definitions", rows.error());
  std::string out;
  for (const auto& r : *rows) {
    // Lengths first, so that no text can pass for another's end.
    const std::string a = db::toStr(r["a"]), b = db::toStr(r["b"]);
    out += fmt::format("{}{}:{}:{}{}:{}\n", db::toStr(r["kind"]), db::toInt64(r["id"]), a.size(), a, b.size(),
                       b);
  }
  return out;
}

bool GoalFunnelPass::load(bool goals, bool funnels) {
  if (goals) {
    auto rows = db_.GetAllPrepared(kSelectLiveGoals, {site_});
    if (!rows) log_rollup_failure("goals read", site_, rows.error());
    if (rows) {
      for (const auto& g : *rows) {
        goal_ids_.push_back(db::toInt64(g["id"]));
        goals_.emplace_back(db::toStr(g["match_type"]), db::toStr(g["match_value"]));
      }
    }
  }
  if (funnels) {
    auto rows = db_.GetAllPrepared(kSelectLiveFunnels, {site_});
    if (!rows) log_rollup_failure("funnels read", site_, rows.error());
    if (rows) {
      for (const auto& f : *rows) {
        auto steps = decode_funnel_steps(db::toStr(f["steps_json"]));
        if (!steps || steps->size() < 2) continue;
        if (steps->size() > kMaxFunnelSteps) steps->resize(kMaxFunnelSteps);
        FunnelPlan plan;
        plan.id = db::toInt64(f["id"]);
        for (const auto& st : *steps) plan.steps.push_back(EventMatcher::for_funnel_step(st));
        plans_.push_back(std::move(plan));
      }
    }
  }
  return !goals_.empty() || !plans_.empty();
}

void GoalFunnelPass::begin(std::initializer_list<bool> flavours) {
  for (bool bots_excluded : flavours) {
    Flavour f;
    f.bots_excluded = bots_excluded;
    f.conversions.assign(goals_.size(), 0);
    for (const auto& plan : plans_) f.reached.emplace_back(plan.steps.size(), 0);
    flavours_.push_back(std::move(f));
  }
}

size_t GoalFunnelPass::state_width() const {
  return (goals_.size() + 7) / 8 + plans_.size();
}

void GoalFunnelPass::take(std::string_view sid, std::string_view type, std::string_view name,
                          std::string_view path, bool bot) {
  if (overflowed_) return;
  const size_t width = state_width();
  const size_t goal_bytes = (goals_.size() + 7) / 8;
  std::optional<uint32_t> number;  // the session's, once a flavour takes the event
  for (Flavour& f : flavours_) {
    if (f.bots_excluded && bot) continue;
    if (!number) {
      const auto [n, fresh] = sessions_.id(sid);
      if (fresh && sessions_.size() > limit_) {
        overflowed_ = true;
        settle();
        return;
      }
      number = n;
    }
    const size_t at = size_t{*number} * width;
    if (f.state.size() < at + width) f.state.resize(at + width, 0);
    uint8_t* state = f.state.data() + at;
    for (size_t i = 0; i < goals_.size(); ++i) {
      const auto bit = static_cast<uint8_t>(1u << (i % 8));
      if ((state[i / 8] & bit) != 0 || !goals_[i].matches(type, name, path)) continue;
      state[i / 8] |= bit;
      ++f.conversions[i];
    }
    // Events arrive in time order; each session keeps, per funnel, the step it waits for.
    uint8_t* next_step = state + goal_bytes;
    for (size_t p = 0; p < plans_.size(); ++p) {
      uint8_t& k = next_step[p];
      if (k >= plans_[p].steps.size()) continue;
      if (plans_[p].steps[k].matches(type, name, path)) {
        ++f.reached[p][k];
        ++k;
      }
    }
  }
}

void GoalFunnelPass::settle() {
  sessions_ = Interner{};
  for (Flavour& f : flavours_) std::vector<uint8_t>().swap(f.state);
}

size_t GoalFunnelPass::held_bytes() const {
  size_t bytes = sessions_.bytes();
  for (const Flavour& f : flavours_) bytes += f.state.capacity();
  return bytes;
}

bool GoalFunnelPass::read_events() {
  for (Flavour& f : flavours_) {
    std::fill(f.conversions.begin(), f.conversions.end(), 0);
    for (auto& steps : f.reached) std::fill(steps.begin(), steps.end(), 0);
  }
  settle();
  std::vector<SessionShare> shares = {{}};
  while (!shares.empty()) {
    const SessionShare share = shares.back();
    shares.pop_back();
    const std::vector<Flavour> before = flavours_;  // the figures of the shares read so far
    overflowed_ = false;
    // The last share that can be had is read whatever it holds.
    limit_ = share.modulus >= kMaxSessionShares ? std::numeric_limits<size_t>::max() : max_sessions_;
    int64_t last_ts = start_;
    auto scanned = scan_today_events(db_, site_, start_, share, [&](const std::vector<db::Value>& ev) {
      last_ts = db::toInt64(ev[kMatchTs]);
      take(db::toStr(ev[0]), db::toStr(ev[1]), db::toStr(ev[2]), db::toStr(ev[3]), db::toInt64(ev[4]) != 0);
      return !overflowed_;
    });
    if (!scanned) {
      log_rollup_failure("goal and funnel event scan", site_, scanned.error());
      settle();
      return false;
    }
    if (overflowed_) {
      flavours_ = before;
      for (const SessionShare& s : split_share(share, start_, end_, last_ts)) shares.push_back(s);
    }
    settle();
  }
  overflowed_ = false;
  limit_ = max_sessions_;
  return true;
}

bool GoalFunnelPass::scan(std::initializer_list<bool> flavours) {
  begin(flavours);
  return read_events();
}

void GoalFunnelPass::write(const std::string& day, int64_t day_int, const SessionCounts* counts) {
  if (!goals_.empty()) write_goals(day, counts);
  db::Args args;
  for (const Flavour& f : flavours_) {
    const std::string channel = f.bots_excluded ? "nobot" : "all";
    for (size_t p = 0; p < plans_.size(); ++p) {
      for (size_t i = 0; i < f.reached[p].size(); ++i)
        args.insert(args.end(), {plans_[p].id, day_int, static_cast<int64_t>(i), f.reached[p][i], channel});
    }
  }
  log_if_failed("funnel stats write", site_, write_rows_retrying(db_.raw_pool(), kUpsertFunnelStats, args));
}

void GoalFunnelPass::write_goals(const std::string& day, const SessionCounts* given) {
  SessionCounts counts;  // zeros when they cannot be read
  if (given != nullptr) {
    counts = *given;
  } else if (auto read = db_.GetRowPrepared(kCountSessionsSince, {site_, start_}); !read) {
    log_rollup_failure("goal session count", site_, read.error());
  } else if (read->has_value()) {
    const db::Row& r = **read;
    counts = {db::toInt64(r.get("sessions")), db::toInt64(r.get("uv")), db::toInt64(r.get("sessions_nobot")),
              db::toInt64(r.get("uv_nobot"))};
  }
  const int64_t now = now_unix();
  db::Args args;
  for (const Flavour& f : flavours_) {
    const int64_t sessions = f.bots_excluded ? counts.sessions_nobot : counts.sessions;
    const int64_t uv = f.bots_excluded ? counts.uv_nobot : counts.uv;
    for (size_t i = 0; i < goals_.size(); ++i)
      args.insert(args.end(),
                  {goal_ids_[i], day, int64_t{f.bots_excluded ? 1 : 0}, f.conversions[i], sessions, uv, now});
  }
  log_if_failed("goal stats write", site_, write_rows_retrying(db_.raw_pool(), kUpsertGoalStats, args));
}

void aggGoalsForDay(db::Database& database, int64_t site_id, int64_t start, const std::string& day,
                    bool bots_excluded) {
  GoalFunnelPass pass(database, site_id, start, now_unix());
  if (pass.load(true, false) && pass.scan({bots_excluded})) pass.write(day, DayInt(day));
}

void aggFunnelsForDay(db::Database& database, int64_t site_id, int64_t start, int64_t day_int,
                      bool bots_excluded) {
  GoalFunnelPass pass(database, site_id, start, now_unix());
  if (pass.load(false, true) && pass.scan({bots_excluded})) pass.write("", day_int);
}

void aggGoalsAndFunnels(db::Database& database, int64_t site_id) {
  aggGoalsAndFunnels(database, site_id, now_unix());
}

void aggGoalsAndFunnels(db::Database& database, int64_t site_id, int64_t now, const util::TimeZone* zone,
                        size_t max_sessions) {
  const std::string day = local_day_text(zone, now);
  GoalFunnelPass pass(database, site_id, local_midnight(zone, now), now, max_sessions);
  if (pass.load(true, true) && pass.scan({true, false})) pass.write(day, DayInt(day));
}

void aggGoalsAndFunnels(int64_t site_id) {
  const auto database = core::GetDB();
  if (!database) return;
  aggGoalsAndFunnels(*database, site_id);
}

}  // namespace zb::pipeline
