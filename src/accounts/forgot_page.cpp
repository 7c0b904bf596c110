// GET and POST /forgot: template "forgot.html". No e-mail is sent: the request is written to the
// audit log for the administrator, and the page never tells whether an account matched.
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/rate_limit.h"
#include "accounts/users_store.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/session.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

namespace {

constexpr size_t kForgotLimit = 8;
constexpr int64_t kForgotWindow = 3600;

// The active account of the address, 0 when none matched or the lookup failed.
int64_t account_of(const std::string& email) {
  auto d = core::GetDB();
  if (!d) return 0;
  auto id = find_active_user_id_by_email(*d, email);
  if (!id) {
    util::warnf("warn: forgotten-password lookup:", "%v", id.error().message);
    return 0;
  }
  return id->value_or(0);
}

}  // namespace

void HandleForgot(http::Request& r, http::Response& w) {
  if (core::GetSessionUser(r)) return redirect_to(w, r, "/user/dashboard");
  std::string csrf = core::EnsureCSRFCookie(w, r);
  if (r.method != "POST") return renderAuth(w, r, "forgot.html", "nav_forgot", {{"CSRFToken", csrf}});

  auto parsed = r.parse_form();
  std::string email = util::trim(r.form_value("email"));
  auto failed = [&](const char* key) {
    renderAuth(w, r, "forgot.html", "nav_forgot",
               {{"Error", core::T(key)}, {"CSRFToken", csrf}, {"Email", email}});
  };
  if (!core::CheckCSRF(r)) return failed("err_csrf");
  if (!parsed) return failed("err_input_invalid");
  const std::string ip = core::clientIP(r);
  // Counted per client block and prefix; only attempts with a solved captcha are counted (and so
  // make an entry).
  if (clientRateFull("forgot", ip, kForgotLimit, kForgotWindow)) return failed("err_rate_limit");
  if (email.find('@') == std::string::npos || check_text(email, kMaxEmailChars) != TextCheck::Ok)
    return failed("err_forgot_email");
  if (!authCaptchaOK(r)) return failed("err_captcha");
  if (!clientRateAllow("forgot", ip, kForgotLimit, kForgotWindow)) return failed("err_rate_limit");

  int64_t id = account_of(email);
  core::writeAudit(0, id, "user.forgot_request", "user", id, ip, email);
  renderAuth(w, r, "forgot.html", "nav_forgot",
             {{"Message", core::T("msg_forgot_submitted")}, {"CSRFToken", csrf}});
}

}  // namespace zb::accounts
