/*
 * Three prepared single-statement reads for the usage summary. The two counts go through scalar,
 * which turns a missing value into 0 and passes errors through unchanged.
 */
#include "sites/usage_store.h"

#include "db/convert.h"

namespace zb::sites {

namespace {

constexpr std::string_view kUserLimits = R"sql(
SELECT max_sites, max_events_month FROM zb_users WHERE id = ?)sql";

constexpr std::string_view kLiveSiteCount = R"sql(
SELECT COUNT(*) FROM zb_sites WHERE user_id = ? AND (deleted_at IS NULL OR deleted_at = 0))sql";

// COALESCE makes a month with no rows sum to 0 rather than NULL.
constexpr std::string_view kMonthEventCount = R"sql(
SELECT COALESCE(SUM(event_count), 0) FROM zb_usage_monthly WHERE user_id = ? AND month = ?)sql";

// Takes the Result by value, so a query result can be passed straight in.
Result<int64_t> scalar(Result<std::optional<db::Value>> v) {
  if (!v) return std::unexpected(v.error());
  return v->has_value() ? db::toInt64(**v) : 0;
}

}  // namespace

Result<std::optional<db::Row>> user_limits(db::Database& database, int64_t user_id) {
  return database.GetRowPrepared(kUserLimits, {user_id});
}

Result<int64_t> live_site_count(db::Database& database, int64_t user_id) {
  return scalar(database.GetOnePrepared(kLiveSiteCount, {user_id}));
}

Result<int64_t> month_event_count(db::Database& database, int64_t user_id, const std::string& month) {
  return scalar(database.GetOnePrepared(kMonthEventCount, {user_id, month}));
}

}  // namespace zb::sites
