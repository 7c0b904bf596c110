#pragma once
// All SQL of zb_goals and of zb_goal_stats_daily as the goals page uses them. Goals are live
// while status is 1; deletion sets status 0 and keeps the row (and its statistics).
#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

struct NewGoal {
  int64_t site_id = 0;
  std::string name;
  std::string match_type;
  std::string match_value;
  int64_t created_at = 0;
};

// id, name, match_type, match_value, created_at of the site's live goals, newest first, each
// with conversions, sessions and uv summed over its statistics rows of the days from..to (text,
// inclusive) and the bot flag (0 without rows).
Result<db::Rows> goals_with_stats(db::Database& db, int64_t site_id, const std::string& from,
                                  const std::string& to, bool bots_excluded);
// The new goal's id (value_cents 0, status 1).
Result<int64_t> insert_goal(db::Database& db, const NewGoal& goal);
// status 0 on the site's goal with that id; rows changed.
Result<int64_t> delete_goal(db::Database& db, int64_t site_id, int64_t goal_id);

}  // namespace zb::reports
