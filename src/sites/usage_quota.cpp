/*
 * Builds the usage summary from three independent queries in usage_store. Each failure is logged
 * and leaves its fields at zero, so a partial summary is still returned. The unlimited flags and
 * percentages are derived only after all three queries.
 */
#include "sites/usage_quota.h"

#include <algorithm>

#include "core/db_handle.h"
#include "db/convert.h"
#include "pipeline/local_time.h"
#include "sites/usage_store.h"
#include "util/log.h"

namespace zb::sites {

namespace {

// Integer division, then a cap: used 150 of 1000 gives 15, used 1200 gives 120 capped to 100, and
// limit 0 gives 0.
int64_t percent(int64_t used, int64_t limit) {
  return limit > 0 ? std::min<int64_t>(used * 100 / limit, 100) : 0;
}

}  // namespace

UsageQuota loadUsageQuota(int64_t user_id) {
  auto database = core::GetDB();
  return loadUsageQuota(database.get(), user_id, pipeline::now_unix());
}

UsageQuota loadUsageQuota(db::Database* database, int64_t user_id, int64_t now) {
  UsageQuota u;
  u.Month = pipeline::local_month_key(now);
  // Without a database or a valid id, only Month is filled in.
  if (!database || user_id < 1) return u;
  if (auto limits = user_limits(*database, user_id); !limits) {
    util::logf("[usage] limits user=%d: %v", user_id, limits.error().message);
  } else if (limits->has_value()) {
    u.MaxSites = db::toInt64((**limits)["max_sites"]);
    u.MaxEventsMonth = db::toInt64((**limits)["max_events_month"]);
  }
  if (auto n = live_site_count(*database, user_id); !n)
    util::logf("[usage] sites user=%d: %v", user_id, n.error().message);
  else
    u.SiteCount = *n;
  if (auto n = month_event_count(*database, user_id, u.Month); !n)
    util::logf("[usage] events user=%d: %v", user_id, n.error().message);
  else
    u.EventCount = *n;
  // A failed or missing limits row leaves the limits at 0, which reads as unlimited here.
  u.EventsUnlimited = u.MaxEventsMonth < 1;
  u.SitesUnlimited = u.MaxSites < 1;
  u.EventsPct = percent(u.EventCount, u.MaxEventsMonth);
  u.SitesPct = percent(u.SiteCount, u.MaxSites);
  return u;
}

}  // namespace zb::sites
