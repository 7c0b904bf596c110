// The monthly event tables (template "admin_event_tables.html"): each table with its size, row
// count and time range, and the drop of the ticked tables.
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "pipeline/event_table_admin.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin {

namespace {

tmpl::Value table_value(const pipeline::EventTableMeta& t) {
  return tmpl::Value::map({
      {"TableName", t.TableName},
      {"MonthKey", t.MonthKey},
      {"MonthLabel", t.MonthLabel},
      {"RowCount", t.RowCount},
      {"DataSize", t.DataSize},
      {"DataSizeLabel", t.DataSizeLabel},
      {"MinTS", t.MinTS},
      {"MaxTS", t.MaxTS},
      {"IsCurrentMonth", t.IsCurrentMonth},
      {"IsLegacy", t.IsLegacy},
      {"CanDrop", t.CanDrop},
  });
}

// A listing failure is answered here with a plain-text 500 and reported as success, because the
// reply is already written.
Result<void> show_tables(http::Response& w, db::Database& d, const core::SessionUser& admin,
                         const std::string& csrf) {
  auto tables = pipeline::ListEventTableMeta(d);
  if (!tables) {
    util::logf("warn: console event tables: %v", tables.error().message);
    core::write_plain_text(w, 500, tables.error().message);
    return {};
  }
  tmpl::Value::List list;
  int64_t total = 0;
  for (const auto& t : *tables) {
    list.push_back(table_value(t));
    // TotalRows is the sum of every table's RowCount.
    total += t.RowCount;
  }
  core::TemplateData page = console_record(admin, "admin.page.event_tables", "admin_event_tables");
  // The token goes both into the page record and into Data, for the template's form.
  page.CSRFToken = csrf;
  page.Data = tmpl::Value::Map{
      {"Tables", tmpl::Value(std::move(list))},
      {"TotalRows", total},
      {"CSRFToken", csrf},
  };
  core::Render(w, "admin_event_tables.html", page);
  return {};
}

// The ticked names, without blank ones.
std::vector<std::string> ticked_tables(http::Request& r) {
  std::vector<std::string> names;
  // all returns null when no box is ticked, which leaves the list empty. Kept names are not
  // trimmed.
  if (const auto* all = r.form().all("tables"))
    for (const auto& n : *all)
      if (!util::trim(n).empty()) names.push_back(n);
  return names;
}

}  // namespace

Result<void> HandleAdminEventTables(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return {};
  std::string csrf = core::EnsureCSRFCookie(w, r);
  auto d = core::GetDB();
  if (!d) return fail("database not ready");
  // Every method other than POST shows the listing.
  if (r.method != "POST") return show_tables(w, *d, *admin, csrf);

  const bool json = core::loginWantsJSON(r);
  // The form is parsed before the CSRF check. A parse failure is only logged, and the handler goes
  // on with whatever fields were read.
  auto parsed = r.parse_form();
  if (!core::CheckCSRF(r)) {
    refuse(w, json, 403, core::T("admin.err_csrf"));
    return {};
  }
  if (!parsed) util::logf("warn: console event tables form: %v", parsed.error().message);

  std::vector<std::string> names = ticked_tables(r);
  // Nothing ticked gives a 400 in JSON mode, otherwise a redirect carrying err=empty.
  if (names.empty()) {
    if (json)
      core::WriteError(w, 400, 400, core::T("admin.tables.err_empty"));
    else
      w.redirect(r, "/admin/event-tables?err=empty", 302);
    return {};
  }

  pipeline::DropEventTablesResult dropped = pipeline::DropEventTables(*d, names);
  // Whatever was dropped is audited, also when the run stopped part-way.
  if (dropped.dropped > 0 || dropped.status)
    core::writeAudit(admin->UserID, 0, "event_tables.drop", "event_tables", 0, core::clientIP(r),
                     std::to_string(dropped.dropped));
  if (!dropped.status) {
    const std::string& text = dropped.status.error().message;
    util::logf("warn: console event tables drop: %v", text);
    if (json)
      core::WriteError(w, 400, 400, text);
    else
      w.redirect(r, "/admin/event-tables?err=" + util::query_escape(text), 302);
    return {};
  }
  std::string message = core::Tf("admin.tables.dropped_n", dropped.dropped);
  if (!json) {
    // ok carries the count, for example ok=3 after three drops.
    w.redirect(r, "/admin/event-tables?ok=" + std::to_string(dropped.dropped), 302);
    return {};
  }
  // reload true goes back to the client along with the translated count message.
  core::WriteSuccess(w, Json::object({{"message", message}, {"ok", dropped.dropped}, {"reload", true}}),
                     message);
  return {};
}

}  // namespace zb::admin
