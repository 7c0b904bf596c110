// GET /logout: ends the session and returns to the home page (or to the identity provider's
// sign-out page when single sign-on is in use).
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/users_store.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/web/session.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts {

void HandleLogout(http::Request& r, http::Response& w) {
  const bool from_main = util::trim(r.query.get("from_main")) == "1";
  if (auto u = core::GetSessionUser(r)) {
    if (auto d = core::GetDB())
      if (auto c = clear_login_token(*d, u->UserID); !c) util::logf("warn: sign-out: %v", c.error().message);
  }
  core::ClearUserSession(w);

  core::ConfigPtr cfg = core::GetConfig();
  if (!from_main && oauth_flow_ready(cfg.get()) && cfg->oauth2) {
    std::string logout_url = util::trim(cfg->oauth2->logout_url);
    if (!logout_url.empty()) {
      std::string back = util::trim_right_chars(core::SiteURL(), "/") + "/";
      std::string sep = logout_url.find('?') == std::string::npos ? "?" : "&";
      return redirect_to(w, r, logout_url + sep + "post_logout_redirect_uri=" + util::query_escape(back));
    }
  }
  redirect_to(w, r, "/");
}

}  // namespace zb::accounts
