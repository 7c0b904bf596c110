// The console's entry and exit (template "admin_login.html"). The console has no credential
// check of its own: its sign-in form posts to /login, which returns the administrator to /admin.
// Its sign-out ends the session as the site's does, the identity provider's session included.
#include "accounts/sign_out.h"
#include "admin/handlers.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/reply.h"
#include "core/web/session.h"

namespace zb::admin {

void HandleAdminLogin(http::Request& r, http::Response& w) {
  if (auto u = core::GetSessionUser(r)) {
    if (core::is_administrator(*u)) return w.redirect(r, "/admin", 302);
    return core::write_plain_text(w, 403, core::T("admin.login.err_not_admin"));
  }
  if (r.method == "POST") return w.redirect(r, "/login?redirect=/admin", 302);

  std::string csrf = core::EnsureCSRFCookie(w, r);
  core::TemplateData d = core::baseTemplateUser(r, std::nullopt);
  d.Title = core::T("admin.login.page_title") + " - " + d.SiteName + " - " + core::GetProductDisplayName();
  d.CurrentPage = "auth";
  d.CSRFToken = csrf;
  d.Data = tmpl::Value::Map{{"CSRFToken", csrf}};
  core::Render(w, "admin_login.html", d);
}

void HandleAdminLogout(http::Request& r, http::Response& w) {
  if (r.method != "POST" || !core::CheckCSRF(r)) return w.redirect(r, "/logout", 302);
  accounts::end_session(r, w, true, "/login");
}

}  // namespace zb::admin
