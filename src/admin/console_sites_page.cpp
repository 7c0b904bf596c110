// The site list of the console (template "admin_sites.html"): the newest live sites of every
// account with their owner, read only.
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "admin/sites_store.h"
#include "core/db_handle.h"
#include "util/log.h"

namespace zb::admin {

void HandleAdminSites(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  db::Rows rows;
  if (auto d = core::GetDB()) {
    if (auto got = list_console_sites(*d))
      rows = std::move(*got);
    else
      util::logf("warn: console sites: %v", got.error().message);
  }
  tmpl::Value::List sites;
  for (const auto& row : rows) sites.push_back(core::row_value(row));
  core::TemplateData d = console_record(*admin, "admin.page.sites", "admin_sites");
  d.Data = tmpl::Value::Map{{"Sites", tmpl::Value(std::move(sites))}};
  core::Render(w, "admin_sites.html", d);
}

}  // namespace zb::admin
