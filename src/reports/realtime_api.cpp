// GET /api/user/realtime: the realtime page's figures as JSON, for its periodic refresh.
#include <map>

#include "core/locale.h"
#include "core/web/reply.h"
#include "pipeline/local_time.h"
#include "reports/handlers.h"
#include "reports/report_data.h"
#include "reports/report_page.h"
#include "util/format.h"

namespace zb::reports {

// A failure of start_report_api (401 or 404) is passed back unchanged. Otherwise one instant, now,
// drives every figure and is sent as ts. Read as wall time in the site's zone, the same instant
// gives the updated HH:MM:SS text.
Result<void> HandleAPIUserRealtime(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto api = start_report_api(r, w);
  if (!api) return std::unexpected(api.error());
  const int64_t now = pipeline::now_unix();
  const RealtimeFigures f =
      load_realtime(api->db.get(), api->ctx.SiteID, api->exclude_bots, now, api->ctx.Zone.get());

  // Each hot page is sent with only dim_key and pv. A rank row's uv is not included.
  Json hot = Json::array();
  for (const auto& p : f.hot_pages) {
    Json row = Json::object();
    row["dim_key"] = p.dim_key;
    row["pv"] = p.pv;
    hot.push_back(std::move(row));
  }
  std::map<std::string, Json> data;
  data["online"] = f.online;
  data["uv_5m"] = f.uv_5m;
  data["pv_5m"] = f.pv_5m;
  data["today_pv"] = f.today_pv;
  data["today_uv"] = f.today_uv;
  // The fixed 120-second online window is sent beside the counts, together with the bot switch
  // that was applied.
  data["online_window_sec"] = kOnlineWindowSec;
  data["exclude_bots"] = api->exclude_bots;
  data["hot_pages"] = std::move(hot);
  data["ts"] = now;
  const db::DateTime at = wall_time(api->ctx.Zone.get(), now);
  data["updated"] = util::sprintf("%02d:%02d:%02d", at.hour, at.minute, at.second);
  core::WriteSuccess(w, util::json_from_map(data), "ok");
  return {};
}

}  // namespace zb::reports
