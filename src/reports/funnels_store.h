#pragma once
// All SQL of zb_funnels and of zb_funnel_stats_daily as the funnels page uses them. Funnels are
// live while status is 1; deletion sets status 0 and keeps the row. Statistics rows key days as
// YYYYMMDD integers and their channel is "nobot" (bots left out) or "all".
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::reports {

struct NewFunnel {
  int64_t site_id = 0;
  std::string name;
  std::string steps_json;
  int64_t created_at = 0;
};

// id, name, steps_json, created_at of the site's live funnels, newest first.
Result<db::Rows> live_funnels(db::Database& db, int64_t site_id);
// step_index -> sum of users_count of one funnel over the days from..to (inclusive).
Result<std::map<int64_t, int64_t>> funnel_step_users(db::Database& db, int64_t funnel_id, int64_t from,
                                                     int64_t to, const std::string& channel);
// One transaction: locks the site's row, counts its live funnels and inserts the new one when
// there are fewer than max_live. Nothing when the limit is reached; else the new id. Concurrent
// creators of one site wait for each other, so the limit holds.
Result<std::optional<int64_t>> create_funnel(db::Database& db, const NewFunnel& funnel, int64_t max_live);
// status 0 on the site's funnel with that id; rows changed.
Result<int64_t> delete_funnel(db::Database& db, int64_t site_id, int64_t funnel_id);

}  // namespace zb::reports
