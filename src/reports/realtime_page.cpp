// GET /user/realtime: template realtime.html, which refreshes its figures from
// GET /api/user/realtime.
#include "core/locale.h"
#include "core/page/render.h"
#include "pipeline/local_time.h"
#include "reports/handlers.h"
#include "reports/report_data.h"
#include "reports/report_page.h"

namespace zb::reports {

namespace {

// Only dim_key and pv of each row reach the template, in the order load_realtime gave them.
tmpl::Value hot_pages_value(const std::vector<RankRow>& rows) {
  tmpl::Value::List list;
  for (const auto& r : rows) list.push_back(tmpl::Value::map({{"dim_key", r.dim_key}, {"pv", r.pv}}));
  return tmpl::Value(std::move(list));
}

}  // namespace

void HandleUserRealtime(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  // with_days is false, so the frame leaves out the day-range bar and its day keys, because these
  // figures ignore the chosen range. No page means the request was redirected to the login page.
  auto page = start_report_page(r, w, "nav_realtime", "realtime", false);
  if (!page) return;
  const RealtimeFigures f = load_realtime(page->db.get(), page->ctx.SiteID, page->exclude_bots,
                                          pipeline::now_unix(), page->ctx.Zone.get());
  DataMap& data = page->data();
  data["ExcludeBots"] = page->exclude_bots;
  data["Online"] = f.online;
  data["UV5m"] = f.uv_5m;
  data["TodayPV"] = f.today_pv;
  data["TodayUV"] = f.today_uv;
  data["OnlineWindowSec"] = kOnlineWindowSec;
  data["HotPages"] = hot_pages_value(f.hot_pages);
  core::Render(w, "realtime.html", page->record);
}

}  // namespace zb::reports
