// POST /logout: ends the session (end_session, sign_out.h) and returns to the home page, or goes
// on to the identity provider's sign-out.
// Only a POST with the form token signs out, so a link or image on another site cannot.
// GET /logout shows template "logout.html", a page whose one button posts the form; without a
// session it goes to the home page.
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/sign_out.h"
#include "accounts/users_store.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/session.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts {

namespace {

void show_confirmation(http::Request& r, http::Response& w, bool from_main, const std::string& error) {
  std::string csrf = core::EnsureCSRFCookie(w, r);
  PageData data{{"CSRFToken", csrf}, {"FromMain", from_main}};
  if (!error.empty()) data["Error"] = error;
  renderAuth(w, r, "logout.html", "layout.sign_out", std::move(data));
}

}  // namespace

void end_session(http::Request& r, http::Response& w, bool to_provider, std::string_view local_target) {
  if (auto user = core::GetSessionUser(r)) {
    if (auto d = core::GetDB())
      if (auto c = clear_login_token(*d, user->UserID); !c)
        util::logf("warn: sign-out: %v", c.error().message);
  }
  core::ClearUserSession(w);

  core::ConfigPtr cfg = core::GetConfig();
  if (to_provider && oauth_flow_ready(cfg.get()) && cfg->oauth2) {
    std::string logout_url = util::trim(cfg->oauth2->logout_url);
    if (!logout_url.empty()) {
      std::string back = util::trim_right_chars(core::SiteURL(), "/") + "/";
      std::string sep = logout_url.find('?') == std::string::npos ? "?" : "&";
      w.headers.set("Cache-Control", "no-store");
      return renderAuth(w, r, "logout_provider.html", "layout.sign_out",
                        PageData{{"ProviderURL", logout_url + sep + "post_logout_redirect_uri=" +
                                                     util::query_escape(back)}});
    }
  }
  redirect_to(w, r, local_target);
}

void HandleLogout(http::Request& r, http::Response& w) {
  const bool post = r.method == "POST";
  if (post) (void)r.parse_form();  // a body that does not parse fails the token check below
  const bool from_main = util::trim(post ? r.form_value("from_main") : r.query.get("from_main")) == "1";
  if (!post || !core::CheckCSRF(r)) {
    if (!core::GetSessionUser(r)) return redirect_to(w, r, "/");
    return show_confirmation(r, w, from_main, post ? core::T("err_csrf") : "");
  }
  end_session(r, w, !from_main, "/");
}

}  // namespace zb::accounts
