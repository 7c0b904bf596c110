// GET /api/user/dashboard: the key figures of the context's site and day range as JSON, with the
// hourly trend of a single day and the user's usage of the month.
#include <map>

#include "core/locale.h"
#include "core/web/reply.h"
#include "reports/handlers.h"
#include "reports/range_stats.h"
#include "reports/report_page.h"
#include "sites/usage_quota.h"

namespace zb::reports {

Result<void> HandleAPIDashboardData(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto api = start_report_api(r, w);
  if (!api) return std::unexpected(api.error());
  const sites::UserSiteContext& ctx = api->ctx;
  const bool bots = api->exclude_bots;
  db::Database* database = api->db.get();

  std::map<std::string, Json> data;
  const util::TimeZone* zone = ctx.Zone.get();
  data["daily"] = kpi_json(resolveDashboardKPI(database, ctx.SiteID, ctx.DayFrom, ctx.DayTo, bots, zone));
  data["hourly"] =
      ctx.IsRange ? Json(nullptr) : hourly_json(loadHourlyTrend(database, ctx.SiteID, ctx.Day, bots, zone));
  data["exclude_bots"] = bots;
  data["day_from"] = ctx.DayFrom;
  data["day_to"] = ctx.DayTo;
  data["usage"] = sites::usage_json(sites::loadUsageQuota(api->user.UserID));
  core::WriteSuccess(w, util::json_from_map(data), "ok");
  return {};
}

}  // namespace zb::reports
