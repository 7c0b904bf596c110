// The IP-library page's JSON endpoints that ask the hub: the check and the
// download's start.
#include "admin/handlers.h"
#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"

namespace zb::admin {

void HandleAdminIpgeoCheck(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  std::string wd = ipgeo::working_directory().value_or("");
  // The two queries run one after the other, v4 first.
  auto v4 = ipgeo::fetchHubIpgeoPackage("v4");
  auto v6 = ipgeo::fetchHubIpgeoPackage("v6");
  ipgeo::ipgeoMetaFile meta = ipgeo::loadIpgeoMeta(wd);
  core::WriteSuccess(w, Json::object({{"v4", ipgeo::ipgeo_check_result("v4", v4, meta, wd)},
                                      {"v6", ipgeo::ipgeo_check_result("v6", v6, meta, wd)}}));
}

void HandleAdminIpgeoDownload(http::Request& r, http::Response& w) {
  if (!core::requireAdminJSON(w, r)) return;
  if (auto parsed = r.parse_form(); !parsed) return core::WriteError(w, 400, 400, parsed.error().message);
  if (auto started = ipgeo::StartIpgeoDownload(r.form_value("kind")); !started)
    return core::WriteError(w, 400, 400, started.error().message);
  core::WriteSuccess(w, Json::object({{"download", ipgeo::to_json(ipgeo::ipgeoStatusSnapshot())}}),
                     core::T("admin_ipgeo_download_started"));
}

}  // namespace zb::admin
