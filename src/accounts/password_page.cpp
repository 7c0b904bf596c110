// GET and POST /user/password: template "password.html". A changed password ends every session
// of the user; the visitor signs in again.
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/password.h"
#include "accounts/rate_limit.h"
#include "accounts/users_store.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/session.h"
#include "util/log.h"

namespace zb::accounts {

namespace {

// Guesses at the current password are limited per account as sign-ins are per address.
constexpr size_t kPasswordCheckLimit = 20;
constexpr int64_t kPasswordCheckWindow = 600;

// The translation key of the failure, or nothing when the password was changed. None of the
// password fields is trimmed.
const char* change_password(http::Request& r, const core::SessionUser& u) {
  auto parsed = r.parse_form();
  if (!core::CheckCSRF(r)) return "err_csrf";
  if (!parsed) return "err_input_invalid";
  const std::string old_password = r.form_value("old_password");
  const std::string new_password = r.form_value("new_password");
  // Keyed by the account (its id and name).
  if (!authRateAllow("password:" + std::to_string(u.UserID) + ":" + u.Username, kPasswordCheckLimit,
                     kPasswordCheckWindow))
    return "err_password_rate_limit";
  auto d = core::GetDB();
  if (!d) return "err_old_password";
  auto stored = password_hash_by_id(*d, u.UserID);
  if (!stored) util::logf("warn: password page: %v", stored.error().message);
  if (!stored || !*stored || !check_password(**stored, old_password)) return "err_old_password";
  if (new_password.size() < 6) return "err_register_input";
  if (r.form_value("password_confirm") != new_password) return "err_password_mismatch";
  if (!valid_password(new_password)) return "err_input_invalid";
  auto hash = hash_password(new_password);
  if (!hash) return "err_register_input";
  auto saved = update_password(*d, u.UserID, *hash, now_unix());
  if (!saved) util::logf("warn: password change: %v", saved.error().message);
  if (!saved || !*saved) return "err_save_failed";
  return nullptr;
}

}  // namespace

void HandleUserPassword(http::Request& r, http::Response& w) {
  auto user = core::requireLogin(w, r);
  if (!user) return;
  std::string csrf = core::EnsureCSRFCookie(w, r);
  std::string error;
  if (r.method == "POST") {
    const char* problem = change_password(r, *user);
    if (!problem) {
      core::writeAudit(0, user->UserID, "user.password_change", "user", user->UserID, core::clientIP(r), "");
      core::ClearUserSession(w);
      return redirect_to(w, r, "/login?msg=password_changed");
    }
    error = core::T(problem);
  }
  core::TemplateData d = core::baseTemplateUser(r, user);
  d.Title = core::userPageTitle("nav_password", d.SiteName);
  d.CurrentPage = "password";
  d.CSRFToken = csrf;
  PageData data{{"CSRFToken", csrf}, {"Message", ""}, {"Error", error}};
  attachOAuthBindPageData(data, user->UserID, r);
  d.Data = std::move(data);
  core::Render(w, "password.html", d);
}

}  // namespace zb::accounts
