#pragma once
// The administrator's console under /admin, and the install wizard with its API.
//
// Console guards: every page except /admin/login and /admin/logout is for the console
// administrator (group 1 and the configured administrator name) through requireAdmin: anonymous
// visitors are sent to "/login?redirect=<request URI>", other signed-in users get the plain-text
// 403 "无权访问后台". The schema endpoints use requireAdminJSON (401/403 envelopes, CSRF on POST).
// The pages render on the console frame (template/default/admin/layout_admin.html).
//
// Install wizard: every route is reachable only while the server is not installed (the install
// gate answers 404 to "/api/install..." afterwards); a handler that finds the server installed by
// the time it runs answers "already installed". Check, database-options, check-config and
// import-database answer a bare JSON object with sorted keys (status 200 even on failure, except
// the refusals below); version, terms, languages and finish answer the JSON envelope. Handlers
// other than the page, check and version answer another method (HEAD included) with 405 "method
// not allowed".
//
// Safety: finish and import refuse with 403 "already installed" once the database holds an
// administrator that this process did not create, so that an exposed fresh server pointed at an
// installed database cannot be taken over; the two run one at a time. The administrator's
// password is never part of a reply or a log line, nor is the stored database password.
//
// Terms and finish return Result<void> and are registered through core::api_handler; their
// refusals and failures carry their status and text (fail_status), as the wizard answers them.
#include "http/router.h"
#include "util/error.h"

namespace zb::admin {

// ---- the console ------------------------------------------------------------------------------

// GET and POST /admin/login (template "admin_login.html"): the administrator goes to /admin, any
// other signed-in user gets a 403, an anonymous POST goes to /login, a GET shows the sign-in.
void HandleAdminLogin(http::Request& r, http::Response& w);
// POST /admin/logout with the form token: ends any signed-in user's session and goes to /login.
// A GET (a link from anywhere) or a POST without the token changes nothing and goes to the
// sign-out page /logout, which asks for the POST.
void HandleAdminLogout(http::Request& r, http::Response& w);
// GET /admin and every GET under /admin/ no other route claims (template "admin_dashboard.html").
void HandleAdminDashboard(http::Request& r, http::Response& w);
// GET and POST /admin/users (template "admin_users.html"): the 200 newest accounts; the posts
// enable, disable, set_gid and quota, each audited. JSON answers when loginWantsJSON holds.
Result<void> HandleAdminUsers(http::Request& r, http::Response& w);
// GET /admin/sites (template "admin_sites.html"): the 200 newest live sites, read only.
void HandleAdminSites(http::Request& r, http::Response& w);
// GET and POST /admin/event-tables (template "admin_event_tables.html"): the list (a failed
// listing answers a plain-text 500) and the drop of the ticked tables, audited. JSON answers
// when loginWantsJSON holds, else redirects carrying ok=<count> or err=<text>.
Result<void> HandleAdminEventTables(http::Request& r, http::Response& w);
// GET and POST /admin/settings (template "admin_settings.html"). JSON answers when
// X-Requested-With is "XMLHttpRequest" in any letter case or Accept names application/json.
Result<void> HandleAdminSettings(http::Request& r, http::Response& w);
// GET /admin/site-embed: the custom HTML lives in the settings page (302 to its section).
void HandleAdminSiteEmbedRedirect(http::Request& r, http::Response& w);
// GET /admin/product-agreement (template "admin_product_agreement.html").
void HandleAdminProductAgreement(http::Request& r, http::Response& w);
// GET /admin/schema-status: {"schema": status}.
void HandleAdminSchemaStatus(http::Request& r, http::Response& w);
// POST /admin/schema-migrate: applies the pending migrations; {"applied": [...], "schema": status},
// or on failure the error with {"applied": the versions applied before it}.
void HandleAdminSchemaMigrate(http::Request& r, http::Response& w);

// ---- the update hub (admin/hub/) ------------------------------------------------------------
// Each answers 401/403 through requireAdminJSON first; notices and version check answer any
// method but GET with the plain-text 405 "Method Not Allowed".

// GET /admin/notices-proxy: the hub's notices reply byte for byte; 502 "Failed to fetch
// notices." when the hub cannot be reached, 502 "Notices API unavailable." for another status.
void HandleAdminNoticesProxy(http::Request& r, http::Response& w);
// GET /admin/version-check[?fresh=1]: the hub's version reply with the dismiss flag applied,
// from the day's cache unless fresh is "1"; a success reply showing no update when the hub fails.
void HandleAdminVersionCheck(http::Request& r, http::Response& w);
// GET /admin/version-dismiss?type=&v=: type "version" skips version v, any other snoozes the
// update prompt for a day; answers success with message "ok".
void HandleAdminVersionDismiss(http::Request& r, http::Response& w);

// ---- software packages (admin/hub) -------------------------------------------------------------

// GET /admin/software-upgrade (template "admin_software_upgrade.html"): the manual upgrade steps,
// the package download and the stored packages.
void HandleAdminSoftwareUpgrade(http::Request& r, http::Response& w);
// The package download, JSON through requireAdminJSON, {"status": record} on success; another
// method than the one named answers a plain-text 405.
// POST /admin/ota-download (overwrite=1|true): 409 with need_overwrite for a stored copy.
void HandleAdminOTADownload(http::Request& r, http::Response& w);
void HandleAdminOTADownloadCancel(http::Request& r, http::Response& w);   // POST
void HandleAdminOTADownloadDismiss(http::Request& r, http::Response& w);  // POST
void HandleAdminOTADownloadStatus(http::Request& r, http::Response& w);   // GET
// GET /admin/ota-list: {"files": [...], "root": the working directory}.
void HandleAdminOTAList(http::Request& r, http::Response& w);
// POST /admin/ota-verify (filename, optional sha256): {"sha256", "ok"}.
void HandleAdminOTAVerify(http::Request& r, http::Response& w);
// POST /admin/ota-delete (filename): removes a stored package or partial download.
void HandleAdminOTADelete(http::Request& r, http::Response& w);
// IP-geolocation data (src/admin/ipgeo/ipgeo.h). The page (template "admin_ipgeo_upgrade.html")
// fills in blank configured paths first; the JSON endpoints answer the envelope, a refused
// download start with 400 and its text.
void HandleAdminIpgeoUpgrade(http::Request& r, http::Response& w);
// GET /admin/ipgeo-status: {"v4", "v6": the configured files, "meta", "download"}.
void HandleAdminIpgeoStatus(http::Request& r, http::Response& w);
// GET /admin/ipgeo-check: {"v4", "v6": the hub's offer against the default files}.
void HandleAdminIpgeoCheck(http::Request& r, http::Response& w);
// POST /admin/ipgeo-download with "kind": starts the task; {"download": the record}.
void HandleAdminIpgeoDownload(http::Request& r, http::Response& w);
// GET /admin/ipgeo-download-status and POST /admin/ipgeo-download-dismiss: {"download": ...}.
void HandleAdminIpgeoDownloadStatus(http::Request& r, http::Response& w);
void HandleAdminIpgeoDownloadDismiss(http::Request& r, http::Response& w);

// ---- the install wizard -----------------------------------------------------------------------

// GET /install: the wizard page while not installed; the restart page or 302 to "/" once installed.
void HandleInstallPage(http::Request& r, http::Response& w);
void HandleInstallCheck(http::Request& r, http::Response& w);
void HandleInstallVersion(http::Request& r, http::Response& w);
Result<void> HandleInstallTerms(http::Request& r, http::Response& w);
void HandleInstallI18n(http::Request& r, http::Response& w);
void HandleInstallLanguages(http::Request& r, http::Response& w);
void HandleInstallDatabaseOptions(http::Request& r, http::Response& w);
void HandleInstallCheckConfig(http::Request& r, http::Response& w);
void HandleInstallImportDatabase(http::Request& r, http::Response& w);
// Creates the administrator, writes the configuration and the install marker, stamps the
// migrations and schedules the restart.
Result<void> HandleInstallFinish(http::Request& r, http::Response& w);

}  // namespace zb::admin
