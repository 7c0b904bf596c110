// The sites page and its form posts (template "sites.html"): the list with its connection state,
// the add and edit posts, the delete post and the snippet link. Dialogs, the filter and the
// snippet box follow the query parameters action, edit, embed and err, which the page script
// reads.
#include <ctime>

#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/reply.h"
#include "db/convert.h"
#include "db/database.h"
#include "sites/handlers.h"
#include "sites/site_context.h"
#include "sites/site_editor.h"
#include "sites/site_ref.h"
#include "sites/sites_store.h"
#include "sites/usage_quota.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::sites {

namespace {

// JSON callers get an error envelope and page callers get the plain 404 page.
void not_found_reply(http::Response& w, bool json) {
  if (json) return core::WriteError(w, 404, 404, "not found");
  w.not_found();
}

}  // namespace

void HandleUserSites(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return;
  auto database = core::GetDB();
  db::Rows rows;
  int64_t max_sites = 0;
  // Without a database the page still renders, with an empty list and the default site limit.
  if (database) {
    if (auto got = list_sites_page_rows(*database, user->UserID))
      rows = std::move(*got);
    else
      util::logf("warn: [sites] sites page rows: %v", got.error().message);
    // A limit that is missing or zero falls back to 3 further down.
    if (auto m = read_max_sites(*database, user->UserID))
      max_sites = m->value_or(0);
    else
      util::logf("warn: [sites] max_sites: %v", m.error().message);
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t connected = 0;
  tmpl::Value::List sites;
  // After an edit the page confirms it, naming the site (only a site of this user).
  const std::string saved_ref = util::trim(r.query.get("saved"));
  std::string saved_name;
  for (auto& row : rows) {
    // Each row gets its reference before the saved match, because the query names sites by
    // reference.
    AttachSiteRef(row);
    // The name is shown only when the reference matches one of this user's rows, so a foreign
    // reference in the query confirms nothing.
    if (!saved_ref.empty() && db::toStr(row["site_ref"]) == saved_ref) saved_name = db::toStr(row["name"]);
    int64_t seen = db::toInt64(row["sdk_last_seen_at"]);
    bool on = sdk_connected(seen, now);
    if (on) ++connected;
    // The row's template map gains only the computed connection flag.
    tmpl::Value::Map m = core::row_value(row).as_map();
    m["sdk_connected"] = on;
    sites.push_back(tmpl::Value(std::move(m)));
  }
  std::string filter = util::trim(r.query.get("filter"));
  // Any filter other than the two known values becomes "all".
  if (filter != "connected" && filter != "not_connected") filter = "all";
  // The token cookie is set before Render writes the reply.
  std::string csrf = core::EnsureCSRFCookie(w, r);

  core::TemplateData d = core::baseTemplateUser(r, user);
  d.Title = core::userPageTitle("nav_sites", d.SiteName);
  d.CurrentPage = "sites";
  d.CSRFToken = csrf;
  auto total = static_cast<int64_t>(sites.size());
  d.Data = tmpl::Value::Map{
      {"Sites", tmpl::Value(std::move(sites))},
      {"CSRFToken", csrf},
      {"Filter", filter},
      {"SavedName", saved_name},
      {"MaxSites", max_sites > 0 ? max_sites : 3},
      {"Usage", usage_value(loadUsageQuota(user->UserID))},
      {"Summary",
       tmpl::Value::map(
           {{"total", total}, {"connected_sites", connected}, {"not_connected_sites", total - connected}})},
  };
  core::Render(w, "sites.html", d);
}

void HandleUserSiteForm(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return;
  std::string ref = util::trim(r.path_value("ref"));
  // The route without {ref} is the add form.
  bool add = r.path_value("ref").empty();
  // GET requests only open the page's dialogs. For example, GET /user/sites/{ref}/edit goes to
  // /user/sites?edit=<ref>, and a foreign reference gets a 404.
  if (r.method != "POST") {
    if (add) return w.redirect(r, "/user/sites?action=add", 302);
    auto site = parseOwnedSiteRef(user->UserID, ref);
    if (!site) return w.not_found();
    return w.redirect(r, "/user/sites?edit=" + db::toStr(site->get("site_ref")), 302);
  }
  bool json = wantsJSON(r);
  // A bad form token answers 403, as a JSON envelope or as plain text.
  if (!core::CheckCSRF(r)) {
    if (json) return core::WriteError(w, 403, 403, core::T("err_csrf"));
    return core::write_plain_text(w, 403, core::T("err_csrf"));
  }
  int64_t site_id = 0;
  std::string site_ref;
  if (!add) {
    auto site = parseOwnedSiteRef(user->UserID, ref);
    // An edit of a site the user does not own answers 404 before any form field is read.
    if (!site) return not_found_reply(w, json);
    site_id = db::toInt(site->get("id"));
    site_ref = db::toStr(site->get("site_ref"));
  }
  auto saved = persistUserSite(*user, site_id, r);
  if (!saved) {
    if (json) return core::WriteError(w, 400, 400, saved.error().message);
    // A failed save from a page form goes back to the page with err=1 set.
    return w.redirect(r, "/user/sites?action=add&err=1", 302);
  }
  if (json) return core::WriteSuccess(w, *saved, saved_message(add));
  // The reference is looked up without regard to case, and only in an object payload.
  const Json* new_ref = saved->is_object() ? util::json_find_ci(*saved, "site_ref") : nullptr;
  // After a create, the page opens the snippet box of the new site.
  if (add && new_ref && new_ref->is_string() && !new_ref->get<std::string>().empty())
    return w.redirect(r, "/user/sites?embed=" + new_ref->get<std::string>(), 302);
  // After an edit, the page confirms the change using the site's reference.
  if (!add) return w.redirect(r, "/user/sites?saved=" + site_ref, 302);
  // A create whose reply carries no reference returns to the plain list.
  w.redirect(r, "/user/sites", 302);
}

Result<void> HandleUserSiteDelete(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return {};
  // Both a wrong method and a bad form token answer 403 with the token message.
  if (r.method != "POST" || !core::CheckCSRF(r)) return fail_status(403, core::T("err_csrf"));
  auto site = parseOwnedSiteRef(user->UserID, r.path_value("ref"));
  auto database = core::GetDB();
  // A missing database also answers 404.
  if (!site || !database) return fail_status(404, "not found");
  int64_t id = db::toInt(site->get("id"));
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto changed = soft_delete_site(*database, user->UserID, id, now);
  if (!changed) util::logf("warn: [sites] delete site %d: %v", id, changed.error().message);
  // A failed update or zero changed rows, such as a site already deleted, answers 404.
  if (!changed || *changed == 0) return fail_status(404, "not found");
  // The audit row is written only after a delete has changed a row.
  core::writeAudit(0, user->UserID, "site.delete", "site", id, core::clientIP(r), "");
  if (wantsJSON(r)) {
    core::WriteSuccess(w, std::nullopt, core::T("sites.deleted"));
  } else {
    w.redirect(r, "/user/sites", 302);
  }
  return {};
}

void HandleUserEmbed(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return;
  // The reference is trimmed before decoding. A foreign or unknown site gets the plain 404 page.
  auto site = parseOwnedSiteRef(user->UserID, util::trim(r.path_value("ref")));
  if (!site) return w.not_found();
  w.redirect(r, "/user/sites?embed=" + db::toStr(site->get("site_ref")), 302);
}

}  // namespace zb::sites
