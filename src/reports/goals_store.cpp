/*
 * Runs the goal queries as prepared statements: the goal list joined with its daily statistics,
 * the insert and the soft delete.
 */
#include "reports/goals_store.h"

#include "reports/report_sql.h"

namespace zb::reports {

namespace {

// The day and bot filters sit in the ON clause rather than in WHERE, so a goal with no statistics
// rows in the range still appears, with zeros from COALESCE.
constexpr std::string_view kGoalsWithStats = R"sql(
SELECT g.id, g.name, g.match_type, g.match_value, g.created_at,
       COALESCE(SUM(s.conversions), 0) AS conversions, COALESCE(SUM(s.sessions), 0) AS sessions,
       COALESCE(SUM(s.uv), 0) AS uv
FROM zb_goals g
LEFT JOIN zb_goal_stats_daily s
  ON s.goal_id = g.id AND s.day >= ? AND s.day <= ? AND s.bots_excluded = ?
WHERE g.site_id = ? AND g.status = 1
GROUP BY g.id, g.name, g.match_type, g.match_value, g.created_at
ORDER BY g.id DESC)sql";

constexpr std::string_view kInsertGoal = R"sql(
INSERT INTO zb_goals (site_id, name, match_type, match_value, value_cents, status, created_at)
VALUES (?, ?, ?, ?, 0, 1, ?))sql";

constexpr std::string_view kDeleteGoal = R"sql(
UPDATE zb_goals SET status = 0 WHERE id = ? AND site_id = ?)sql";

}  // namespace

Result<db::Rows> goals_with_stats(db::Database& database, int64_t site_id, const std::string& from,
                                  const std::string& to, bool bots_excluded) {
  // Parameters follow placeholder order: first the day bounds and bot flag of the join, then the
  // site.
  return database.GetAllPrepared(kGoalsWithStats, {from, to, bots_flag(bots_excluded), site_id});
}

Result<int64_t> insert_goal(db::Database& database, const NewGoal& goal) {
  return database.InsertPrepared(
      kInsertGoal, {goal.site_id, goal.name, goal.match_type, goal.match_value, goal.created_at});
}

Result<int64_t> delete_goal(db::Database& database, int64_t site_id, int64_t goal_id) {
  return database.UpdatePrepared(kDeleteGoal, {goal_id, site_id});
}

}  // namespace zb::reports
