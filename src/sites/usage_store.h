#pragma once
// All SQL of the usage summary: the user's limits (zb_users), the number of live sites
// (zb_sites) and the events stored this month over all the user's sites (zb_usage_monthly).
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace zb::sites {

// max_sites and max_events_month of the user, or nothing without a row.
Result<std::optional<db::Row>> user_limits(db::Database& db, int64_t user_id);
// The user's sites with deleted_at NULL or 0.
Result<int64_t> live_site_count(db::Database& db, int64_t user_id);
// The sum of event_count over the user's rows of a month YYYYMM.
Result<int64_t> month_event_count(db::Database& db, int64_t user_id, const std::string& month);

}  // namespace zb::sites
