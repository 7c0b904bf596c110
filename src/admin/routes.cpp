#include "admin/routes.h"

#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "core/web/handler.h"
#include "core/web/reply.h"

namespace zb::admin {

namespace {

// A handler of one method (GET also answers HEAD); any other answers the plain-text 405.
http::Handler method_only(std::string_view method, http::Handler h) {
  return [method = std::string(method), h = std::move(h)](http::Request& r, http::Response& w) {
    if (r.method == method || (method == "GET" && r.method == "HEAD")) return h(r, w);
    w.headers.set("Allow", method == "GET" ? "GET, HEAD" : method);
    core::write_plain_text(w, 405, "Method Not Allowed");
  };
}

}  // namespace

void RegisterAdminRoutes(http::Router& r) {
  // Install wizard. The routes without a method answer other methods with 405 themselves.
  r.handle("GET /install", HandleInstallPage);
  r.handle("GET /api/install/check", HandleInstallCheck);
  r.handle("GET /api/install/version", HandleInstallVersion);
  r.handle("/api/install/terms", core::api_handler(HandleInstallTerms));
  r.handle("/api/install/i18n", HandleInstallI18n);
  r.handle("/api/install/languages", HandleInstallLanguages);
  r.handle("/api/install/database-options", HandleInstallDatabaseOptions);
  r.handle("/api/install/check-config", HandleInstallCheckConfig);
  r.handle("/api/install/import-database", HandleInstallImportDatabase);
  r.handle("/api/install", core::api_handler(HandleInstallFinish));
  r.handle("/api/install/finish", core::api_handler(HandleInstallFinish));

  // Console. "GET /admin/" claims every GET under /admin/ that no other route does.
  r.handle("GET /admin/login", HandleAdminLogin);
  r.handle("POST /admin/login", HandleAdminLogin);
  r.handle("GET /admin/logout", HandleAdminLogout);
  r.handle("POST /admin/logout", HandleAdminLogout);
  r.handle("GET /admin", HandleAdminDashboard);
  r.handle("GET /admin/", HandleAdminDashboard);
  auto users = console_form_handler(HandleAdminUsers, core::loginWantsJSON);
  r.handle("GET /admin/users", users);
  r.handle("POST /admin/users", users);
  r.handle("GET /admin/sites", HandleAdminSites);
  auto tables = console_form_handler(HandleAdminEventTables, core::loginWantsJSON);
  r.handle("GET /admin/event-tables", tables);
  r.handle("POST /admin/event-tables", tables);
  auto settings = console_form_handler(HandleAdminSettings, settings_wants_json);
  r.handle("GET /admin/settings", settings);
  r.handle("POST /admin/settings", settings);
  r.handle("GET /admin/site-embed", HandleAdminSiteEmbedRedirect);
  r.handle("GET /admin/product-agreement", HandleAdminProductAgreement);
  r.handle("GET /admin/schema-status", HandleAdminSchemaStatus);
  r.handle("POST /admin/schema-migrate", HandleAdminSchemaMigrate);
  // Update hub: no method in the patterns, the handlers answer other methods themselves.
  r.handle("/admin/notices-proxy", HandleAdminNoticesProxy);
  r.handle("/admin/version-check", HandleAdminVersionCheck);
  r.handle("/admin/version-dismiss", HandleAdminVersionDismiss);
  // Software packages: the JSON routes answer another method with 405 themselves.
  r.handle("GET /admin/software-upgrade", HandleAdminSoftwareUpgrade);
  r.handle("/admin/ota-download", HandleAdminOTADownload);
  r.handle("/admin/ota-download-cancel", HandleAdminOTADownloadCancel);
  r.handle("/admin/ota-download-dismiss", HandleAdminOTADownloadDismiss);
  r.handle("/admin/ota-download-status", HandleAdminOTADownloadStatus);
  r.handle("/admin/ota-list", HandleAdminOTAList);
  r.handle("/admin/ota-verify", HandleAdminOTAVerify);
  r.handle("/admin/ota-delete", HandleAdminOTADelete);
  r.handle("GET /admin/ipgeo-upgrade", HandleAdminIpgeoUpgrade);
  // Registered for every method so that another one gets the plain 405 here rather than the
  // console's catch-all GET.
  r.handle("/admin/ipgeo-status", method_only("GET", HandleAdminIpgeoStatus));
  r.handle("/admin/ipgeo-check", method_only("GET", HandleAdminIpgeoCheck));
  r.handle("/admin/ipgeo-download", method_only("POST", HandleAdminIpgeoDownload));
  r.handle("/admin/ipgeo-download-status", method_only("GET", HandleAdminIpgeoDownloadStatus));
  r.handle("/admin/ipgeo-download-dismiss", method_only("POST", HandleAdminIpgeoDownloadDismiss));
}

}  // namespace zb::admin
