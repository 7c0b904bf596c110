// The console dashboard (template "admin_dashboard.html"): accounts, live sites and the events
// of the last 24 hours. It also answers every GET under /admin/ that no other route claims.
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/sites_store.h"
#include "admin/users_store.h"
#include "core/db_handle.h"
#include "pipeline/event_reads.h"
#include "util/log.h"

namespace zb::admin {

namespace {

// A failed count shows 0 (and is logged).
int64_t count_or_zero(const char* what, const Result<int64_t>& n) {
  if (n) return *n;
  util::logf("warn: console dashboard %s: %v", what, n.error().message);
  return 0;
}

}  // namespace

void HandleAdminDashboard(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  int64_t users = 0, sites = 0, events = 0;
  if (auto d = core::GetDB()) {
    users = count_or_zero("users", count_users(*d));
    sites = count_or_zero("sites", count_live_sites(*d));
    events = count_or_zero("events", pipeline::CountEventsSince(*d, unix_now() - 86400));
  }
  core::TemplateData d = console_record(*admin, "admin.page.dashboard", "admin_dashboard");
  d.Data = tmpl::Value::Map{
      {"Users", users},
      {"Sites", sites},
      {"Events24h", events},
      {"Admin", admin->Username},
  };
  core::Render(w, "admin_dashboard.html", d);
}

}  // namespace zb::admin
