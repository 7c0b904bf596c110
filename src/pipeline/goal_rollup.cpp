/*
 * Rolls up today's goal conversions and funnel step counts for one site, from local midnight on.
 * aggGoalsAndFunnels runs two passes, bots excluded and then included; in each, aggGoalsForDay and
 * aggFunnelsForDay read their active definitions, scan today's events through scan_events and
 * upsert one daily row per goal or per funnel step. Failures are logged and end only the step that
 * hit them; nothing is returned.
 */
#include "pipeline/goal_rollup.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db_handle.h"
#include "db/convert.h"
#include "pipeline/event_tables.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "pipeline/rollup_log.h"
#include "util/log.h"

namespace zb::pipeline {

namespace {

// Ordered by id; the matchers and hit sets below are indexed in this row order.
constexpr std::string_view kSelectLiveGoals = R"sql(
SELECT id, match_type, match_value FROM zb_goals WHERE site_id = ? AND status = 1 ORDER BY id)sql";

// {bots} is empty or the bot filter below.
constexpr std::string_view kCountSessionsSince = R"sql(
SELECT COUNT(*) AS sessions, COUNT(DISTINCT visitor_id) AS uv FROM zb_sessions
WHERE site_id = ? AND started_at >= ?{bots})sql";
constexpr std::string_view kSessionsWithoutBots = " AND is_bot = 0";

// An existing row under the table's unique key is overwritten, so each run replaces the day's
// figures with totals since midnight instead of adding to them.
constexpr std::string_view kUpsertGoalStats = R"sql(
INSERT INTO zb_goal_stats_daily (goal_id, day, bots_excluded, conversions, sessions, uv, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON DUPLICATE KEY UPDATE conversions = VALUES(conversions), sessions = VALUES(sessions), uv = VALUES(uv),
  updated_at = VALUES(updated_at))sql";

constexpr std::string_view kSelectLiveFunnels = R"sql(
SELECT id, steps_json FROM zb_funnels WHERE site_id = ? AND status = 1 ORDER BY id)sql";

// Same overwrite rule; channel holds "nobot" or "all" for the pass that counted.
constexpr std::string_view kUpsertFunnelStats = R"sql(
INSERT INTO zb_funnel_stats_daily (funnel_id, day, step_index, users_count, channel)
VALUES (?, ?, ?, ?, ?)
ON DUPLICATE KEY UPDATE users_count = VALUES(users_count))sql";

void log_failure(std::string_view step, int64_t site_id, const Error& e) {
  log_rollup_failure(step, site_id, e);
}

// Columns the matchers read, in this order.
const std::vector<std::string>& match_columns() {
  // The scan callbacks read ev[0] to ev[3] by position, so this order is relied on.
  static const std::vector<std::string> cols = {"session_id", "event_type", "event_name", "path"};
  return cols;
}

Result<void> scan_today_events(db::Database& database, int64_t site_id, int64_t start, bool bots_excluded,
                               const EventRowFn& fn) {
  EventScope scope;
  scope.site_id = site_id;
  scope.ts_min = start;
  scope.columns = match_columns();
  // Events without a session id are left out, since goal hits and funnel progress are keyed by
  // session.
  return scan_events(database, scope,
                     bots_excluded ? "`session_id` <> '' AND `is_bot` = 0" : "`session_id` <> ''",
                     kGoalScanPageRows, fn);
}

struct FunnelPlan {
  int64_t id = 0;
  std::vector<EventMatcher> steps;
  // reached[i] counts sessions that arrived at step i, indexed like steps.
  std::vector<int64_t> reached;
};

}  // namespace

void aggGoalsForDay(db::Database& database, int64_t site_id, int64_t start, const std::string& day,
                    bool bots_excluded) {
  auto goals = database.GetAllPrepared(kSelectLiveGoals, {site_id});
  if (!goals) return log_failure("goals read", site_id, goals.error());
  if (goals->empty()) return;

  int64_t sessions = 0, uv = 0;
  auto counts = database.GetRowPrepared(
      fmt::format(kCountSessionsSince, fmt::arg("bots", bots_excluded ? kSessionsWithoutBots : "")),
      {site_id, start});
  // A failed count is logged, but goals are still scanned and written with sessions and uv at 0.
  if (!counts) log_failure("goal session count", site_id, counts.error());
  if (counts && counts->has_value()) {
    sessions = db::toInt64((*counts)->get("sessions"));
    uv = db::toInt64((*counts)->get("uv"));
  }

  std::vector<EventMatcher> matchers;
  matchers.reserve(goals->size());
  for (const auto& g : *goals) matchers.emplace_back(db::toStr(g["match_type"]), db::toStr(g["match_value"]));
  // Distinct session ids per goal: conversions count sessions, so a session matching one goal
  // twice counts once.
  std::vector<std::unordered_set<std::string>> hits(matchers.size());

  auto scanned =
      scan_today_events(database, site_id, start, bots_excluded, [&](const std::vector<db::Value>& ev) {
        const std::string sid = db::toStr(ev[0]);
        const std::string type = db::toStr(ev[1]);
        const std::string name = db::toStr(ev[2]);
        const std::string path = db::toStr(ev[3]);
        for (size_t i = 0; i < matchers.size(); ++i) {
          if (matchers[i].matches(type, name, path)) hits[i].insert(sid);
        }
      });
  // A failed scan writes no goal row, leaving the day's earlier rows as they were.
  if (!scanned) return log_failure("goal event scan", site_id, scanned.error());

  const int64_t now = now_unix();
  for (size_t i = 0; i < goals->size(); ++i) {
    auto stored = database.UpdatePrepared(
        kUpsertGoalStats, {db::toInt64((*goals)[i]["id"]), day, int64_t{bots_excluded ? 1 : 0},
                           static_cast<int64_t>(hits[i].size()), sessions, uv, now});
    if (!stored) log_failure("goal stats write", site_id, stored.error());
  }
}

void aggFunnelsForDay(db::Database& database, int64_t site_id, int64_t start, int64_t day_int,
                      bool bots_excluded) {
  auto funnels = database.GetAllPrepared(kSelectLiveFunnels, {site_id});
  if (!funnels) return log_failure("funnels read", site_id, funnels.error());
  if (funnels->empty()) return;

  std::vector<FunnelPlan> plans;
  for (const auto& f : *funnels) {
    auto steps = decode_funnel_steps(db::toStr(f["steps_json"]));
    // Steps that fail to decode or number fewer than two skip the funnel; longer lists are cut to
    // kMaxFunnelSteps.
    if (!steps || steps->size() < 2) continue;
    if (steps->size() > kMaxFunnelSteps) steps->resize(kMaxFunnelSteps);
    FunnelPlan plan;
    plan.id = db::toInt64(f["id"]);
    for (const auto& s : *steps) plan.steps.push_back(EventMatcher::for_funnel_step(s));
    plan.reached.assign(plan.steps.size(), 0);
    plans.push_back(std::move(plan));
  }
  if (plans.empty()) return;

  // Events arrive in time order; each session keeps, per funnel, the step it is waiting for.
  std::unordered_map<std::string, std::vector<uint8_t>> next_step;
  auto scanned =
      scan_today_events(database, site_id, start, bots_excluded, [&](const std::vector<db::Value>& ev) {
        auto [it, fresh] = next_step.try_emplace(db::toStr(ev[0]));
        // A session seen for the first time waits for step 0 of every funnel.
        if (fresh) it->second.assign(plans.size(), 0);
        std::vector<uint8_t>& k = it->second;
        const std::string type = db::toStr(ev[1]);
        const std::string name = db::toStr(ev[2]);
        const std::string path = db::toStr(ev[3]);
        for (size_t f = 0; f < plans.size(); ++f) {
          FunnelPlan& plan = plans[f];
          // A session that completed this funnel no longer counts for it.
          if (k[f] >= plan.steps.size()) continue;
          // Only the awaited step is tested, so steps must come in order and one event advances a
          // funnel by at most one step. E.g. steps [A, B], events B, A, B: the first B is ignored,
          // A counts step 0, the last B counts step 1.
          if (plan.steps[k[f]].matches(type, name, path)) {
            ++plan.reached[k[f]];
            ++k[f];
          }
        }
      });
  if (!scanned) return log_failure("funnel event scan", site_id, scanned.error());

  const std::string channel = bots_excluded ? "nobot" : "all";
  for (const auto& plan : plans) {
    for (size_t i = 0; i < plan.reached.size(); ++i) {
      auto stored = database.UpdatePrepared(
          kUpsertFunnelStats, {plan.id, day_int, static_cast<int64_t>(i), plan.reached[i], channel});
      if (!stored) log_failure("funnel stats write", site_id, stored.error());
    }
  }
}

void aggGoalsAndFunnels(db::Database& database, int64_t site_id) {
  aggGoalsAndFunnels(database, site_id, now_unix());
}

void aggGoalsAndFunnels(db::Database& database, int64_t site_id, int64_t now) {
  // The window starts at local midnight of now; day and day_int name the same local date.
  const int64_t start = local_midnight(now);
  const std::string day = local_day_text(now);
  const int64_t day_int = DayInt(day);
  // Each pass scans the day's events once for goals and once for funnels, so one call reads them
  // four times.
  for (bool bots_excluded : {true, false}) {
    aggGoalsForDay(database, site_id, start, day, bots_excluded);
    aggFunnelsForDay(database, site_id, start, day_int, bots_excluded);
  }
}

void aggGoalsAndFunnels(int64_t site_id) {
  const auto database = core::GetDB();
  if (!database) return;
  aggGoalsAndFunnels(*database, site_id);
}

}  // namespace zb::pipeline
