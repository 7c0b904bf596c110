// GET and POST /login: template "login.html".
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/password.h"
#include "accounts/rate_limit.h"
#include "accounts/users_store.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::accounts {

namespace {

// Both rate calls use the same limit and window: at most 20 counted attempts per client within 600
// seconds.
constexpr size_t kLoginLimit = 20;
constexpr int64_t kLoginWindow = 600;

struct LoginForm {
  std::string username;  // trimmed
  std::string password;  // as typed
  std::string redirect;  // a safe local target or ""
};

// Only the console administrator (gid 1 and the configured admin name) lands on /admin. Other
// gid-1 accounts go to the dashboard.
std::string home_of(int gid, const std::string& username) {
  return gid == 1 && username == core::AdminUsername() ? "/admin" : "/user/dashboard";
}

void answer_failure(http::Response& w, const http::Request& r, bool json, const std::string& key,
                    const std::string& csrf, const LoginForm& f, bool keep_name) {
  // JSON callers get only the message. The page keeps the redirect target and, when keep_name is
  // set, the typed name, but never the password.
  if (json) return core::writeLoginJSON(w, false, core::T(key), "");
  PageData data{{"Error", core::T(key)}, {"CSRFToken", csrf}, {"Redirect", f.redirect}};
  if (keep_name) data["Username"] = f.username;
  renderAuth(w, r, "login.html", "nav_login", std::move(data));
}

// The account of the typed name and password. Every failure reads alike and costs one bcrypt
// comparison, whether or not the name exists.
std::optional<LoginUser> check_credentials(const std::string& name, const std::string& password) {
  auto d = core::GetDB();
  // A missing database, an empty field, a name that fails check_text or a password bcrypt_accepts
  // refuses all skip the look-up. They still reach the dummy comparison below.
  bool usable = d && !name.empty() && !password.empty() &&
                check_text(name, kMaxEmailChars) == TextCheck::Ok && bcrypt_accepts(password);
  std::optional<LoginUser> user;
  if (usable) {
    auto found = find_login_user(*d, name);
    // A failed look-up is logged and then handled like an unknown name.
    if (!found) util::warnf("warn: sign-in lookup:", "%v", found.error().message);
    if (found && *found) user = **found;
  }
  // A stored hash that is not bcrypt is treated like a missing account, so it also pays for the
  // dummy comparison.
  if (!user || !is_bcrypt_hash(user->password_hash)) {
    dummy_password_check(password);
    return std::nullopt;
  }
  if (!check_password(user->password_hash, password)) return std::nullopt;
  return user;
}

// Login-specific hooks for the shared preamble. A refused SSO post gets the JSON failure or a
// redirect carrying err=oauth_failed. The form gets the safe redirect target, plus a message only
// for the two known msg values.
const AuthPageSpec kLoginPage{
    .template_name = "login.html",
    .title_key = "nav_login",
    .registration = false,
    .refuse_sso_post =
        [](http::Request& r, http::Response& w) {
          if (core::loginWantsJSON(r)) return core::writeLoginJSON(w, false, core::T("err_login"), "");
          redirect_to(w, r, "/login?err=oauth_failed");
        },
    .form_data =
        [](http::Request& r, PageData& data) {
          data["Redirect"] = core::safeRedirect(r.query.get("redirect"));
          const std::string msg = util::trim(r.query.get("msg"));
          if (msg == "password_changed") data["Message"] = core::T("msg_password_ok_relogin");
          if (msg == "session_ended") data["Message"] = core::T("msg_session_ended");
        },
};

}  // namespace

Result<void> HandleLogin(http::Request& r, http::Response& w) {
  core::ConfigPtr cfg = core::GetConfig();
  const bool json = core::loginWantsJSON(r);
  const bool post = r.method == "POST";

  // A signed-in visitor never sees the form. They go to the query's redirect if it is safe, else
  // their home. Only a JSON POST gets a JSON reply; every other request is redirected.
  if (auto u = core::GetSessionUser(r)) {
    std::string target = core::safeRedirect(r.query.get("redirect"));
    if (target.empty()) target = core::is_administrator(*u) ? "/admin" : "/user/dashboard";
    if (post && json)
      core::writeLoginJSON(w, true, "", target);
    else
      redirect_to(w, r, target);
    return {};
  }
  auto preamble = serve_auth_preamble(r, w, cfg.get(), kLoginPage);
  // When the preamble yields no form token, the handler writes nothing more.
  if (!preamble) return {};
  const std::string csrf = std::move(*preamble);

  auto parsed = r.parse_form();
  LoginForm f{util::trim(r.form_value("username")), r.form_value("password"),
              core::safeRedirect(r.form_value("redirect"))};
  auto failed = [&](const char* key, bool keep_name) {
    answer_failure(w, r, json, key, csrf, f, keep_name);
    return Result<void>();
  };
  // The token and body checks come first. clientRateFull only reads the count, so a blocked client
  // is refused before its captcha is checked.
  if (!core::CheckCSRF(r)) return failed("err_csrf", false);
  if (!parsed) return failed("err_input_invalid", false);
  const std::string ip = core::clientIP(r);
  // Counted per client block and prefix; only attempts with a solved captcha are counted (and so
  // make an entry).
  if (clientRateFull("login", ip, kLoginLimit, kLoginWindow)) return failed("err_rate_limit", false);
  // The typed name is kept so the visitor only retypes the captcha and password.
  if (!authCaptchaOK(r)) return failed("err_captcha", true);
  if (!clientRateAllow("login", ip, kLoginLimit, kLoginWindow)) return failed("err_rate_limit", false);
  auto user = check_credentials(f.username, f.password);
  if (!user) return failed("err_login", true);
  // A disabled account is revealed only after its password matched. A wrong password on a disabled
  // account reads as err_login.
  if (user->status != 1) return failed("err_disabled", false);

  // The refreshed login token goes into the session cookie. If refreshing fails, a page request
  // returns the error to the adapter, while a JSON request gets it inside the login envelope.
  auto token = core::touchUserLoginToken(user->id);
  if (!token) {
    util::warnf("warn: sign-in token:", "%v", token.error().message);
    if (!json) return fail("session error");
    core::writeLoginJSON(w, false, "session error", "");
    return {};
  }
  core::SetUserSession(w, r, user->id, user->username, *token);
  core::writeAudit(0, user->id, "user.login", "user", user->id, ip, "");
  // A posted redirect wins over the home page. safeRedirect has already reduced an unsafe one to
  // "".
  std::string target = f.redirect.empty() ? home_of(user->gid, user->username) : f.redirect;
  if (json)
    core::writeLoginJSON(w, true, "", target);
  else
    redirect_to(w, r, target);
  return {};
}

}  // namespace zb::accounts
