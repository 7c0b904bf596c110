// GET /user/dashboard: template dashboard.html. The key figures and trend of the context's site
// and day range, the device split and the user's usage of the month.
#include "core/locale.h"
#include "core/page/render.h"
#include "reports/handlers.h"
#include "reports/range_stats.h"
#include "reports/rankings.h"
#include "reports/report_data.h"
#include "reports/report_page.h"

namespace zb::reports {

namespace {

// The dashboard shows at most eight device rows.
constexpr int64_t kMaxDevices = 8;

tmpl::Value device_rows(const ReportScope& s) {
  tmpl::Value::List list;
  for (const RankRow& r : load_devices(s, kMaxDevices))
    list.push_back(tmpl::Value::map({{"dim_key", r.dim_key}, {"pv", r.pv}}));
  return tmpl::Value(std::move(list));
}

}  // namespace

// KPI, bot flag and usage are always set; trends and devices need a site. A range gets DailyTrend,
// a single day gets Hourly plus HourSlots for the scope's start and end in the zone, so the
// template never receives both.
void dashboard_data(DataMap& data, const ReportScope& s, bool is_range, const sites::UsageQuota& usage) {
  const util::TimeZone* zone = s.zone.get();
  data["KPI"] = kpi_value(resolveDashboardKPI(s.db, s.site_id, s.from, s.to, s.exclude_bots, zone));
  if (s.has_site()) {
    if (is_range)
      data["DailyTrend"] = daily_value(loadDailyTrend(s.db, s.site_id, s.from, s.to, s.exclude_bots, zone));
    else
      data["Hourly"] = hourly_value(loadHourlyTrend(s.db, s.site_id, s.from, s.exclude_bots, zone));
    if (!is_range) data["HourSlots"] = hour_slots_value(s.start, s.end, zone);
    data["Devices"] = device_rows(s);
  }
  data["ExcludeBots"] = s.exclude_bots;
  data["Usage"] = sites::usage_value(usage);
}

void HandleUserDashboard(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto page = start_report_page(r, w, "nav_dashboard", "dashboard");
  if (!page) return;
  // start_report_page returns empty when the page cannot be built, and nothing is rendered here
  // then.
  dashboard_data(page->data(), page->scope, page->ctx.IsRange, sites::loadUsageQuota(page->user.UserID));
  core::Render(w, "dashboard.html", page->record);
}

}  // namespace zb::reports
