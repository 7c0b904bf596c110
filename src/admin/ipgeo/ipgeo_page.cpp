// The IP-library page of the console (template "admin_ipgeo_upgrade.html"): the two data files,
// the hub's offers and the download's progress, which its script keeps up to date.
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "core/config.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// Reads the five members that ipgeoFileInfo always sets, with the types it gives them.
tmpl::Value file_value(const std::string& kind, const Json& info) {
  return tmpl::Value::Map{{"Kind", kind},
                          {"Path", info["path"].get<std::string>()},
                          {"Exists", info["exists"].get<bool>()},
                          {"SizeBytes", info["size_bytes"].get<int64_t>()},
                          {"ModifiedAt", info["modified_at"].get<int64_t>()}};
}

}  // namespace

// The page is rendered with the configured files only. The hub offers and the download record are
// not part of this render.
void HandleAdminIpgeoUpgrade(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  // This runs before GetConfig, so the paths shown below are read from the configuration after it.
  core::PersistIPGeoDefaultsIfNeeded();
  std::string wd = ipgeo::working_directory().value_or("");
  auto cfg = core::GetConfig();
  // This is the same fallback as configured_file in the status endpoint, so this page and that
  // endpoint show the same files.
  auto configured = [&](const std::string& p, std::string_view def) {
    std::string t = util::trim(p);
    return t.empty() ? std::string(def) : t;
  };
  Json v4 = ipgeo::ipgeoFileInfo(wd, configured(cfg ? cfg->ipgeo.v4_xdb_path : "", ipgeo::kDefaultV4XdbPath));
  Json v6 = ipgeo::ipgeoFileInfo(wd, configured(cfg ? cfg->ipgeo.v6_xdb_path : "", ipgeo::kDefaultV6XdbPath));
  core::TemplateData d = console_record(*admin, "admin_ipgeo_upgrade_title", "admin_ipgeo_upgrade");
  // The token is stored in the record and also placed in the page data below.
  d.CSRFToken = core::EnsureCSRFCookie(w, r);
  d.Data = tmpl::Value::Map{
      {"ActiveNav", "ipgeo_upgrade"},
      {"Files", tmpl::Value::List{file_value("v4", v4), file_value("v6", v6)}},
      {"CSRFToken", d.CSRFToken},
  };
  core::Render(w, "admin_ipgeo_upgrade.html", d);
}

}  // namespace zb::admin
