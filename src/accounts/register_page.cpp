// GET and POST /register: template "register.html".
#include "accounts/account_names.h"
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

constexpr size_t kRegisterLimit = 10;
constexpr int64_t kRegisterWindow = 3600;
constexpr int kMemberGroup = 4;
constexpr int kDuplicateKey = 1062;  // MariaDB ER_DUP_ENTRY

struct RegisterForm {
  std::string username;  // trimmed
  std::string email;     // trimmed
  std::string password;  // as typed
};

// The translation key of what is wrong with the typed fields, or nothing. Checked before the
// captcha, so a mistyped field does not use the captcha up.
const char* input_problem(const RegisterForm& f) {
  TextCheck name = check_text(f.username, kMaxUsernameChars);
  TextCheck email = check_text(f.email, kMaxEmailChars);
  if (name == TextCheck::Invalid || email == TextCheck::Invalid || !valid_password(f.password))
    return "err_input_invalid";
  if (name == TextCheck::TooLong || email == TextCheck::TooLong) return "err_input_too_long";
  if (f.username.size() < 3 || f.password.size() < 6 || f.password.size() > kBcryptMaxBytes)
    return "err_register_input";
  // Sign-in takes a name or an address in one field (account_names.h).
  if (f.username.find('@') != std::string::npos) return "err_username_at";
  return nullptr;
}

Result<int64_t> create_member(const RegisterForm& f, const std::string& hash, const core::Config* cfg) {
  // The console administrator's name, or one that stands for it, is never given to a
  // registration, whether or not that account exists yet.
  if (is_reserved_name(f.username)) return fail("reserved user name");
  auto d = core::GetDB();
  if (!d) return fail("no database");
  // Nor another account's e-mail address, which would take that account's sign-in by address.
  auto taken = email_in_use(*d, f.username);
  if (!taken) {
    util::warnf("warn: registration:", "%v", taken.error().message);
    return std::unexpected(taken.error());
  }
  if (*taken) return fail("name is another account's e-mail address");
  NewUser u{f.username,
            f.email,
            hash,
            kMemberGroup,
            1,
            cfg ? cfg->quota.default_max_sites : 3,
            cfg ? cfg->quota.default_max_events_month : 100000,
            now_unix()};
  auto id = insert_user(*d, u);
  if (!id && id.error().code != kDuplicateKey) util::warnf("warn: registration:", "%v", id.error().message);
  return id;
}

const AuthPageSpec kRegisterPage{
    .template_name = "register.html",
    .title_key = "nav_register",
    .registration = true,
    .refuse_sso_post = [](http::Request& r,
                          http::Response& w) { redirect_to(w, r, "/register?err=oauth_failed"); },
    .form_data = nullptr,
};

}  // namespace

Result<void> HandleRegister(http::Request& r, http::Response& w) {
  core::ConfigPtr cfg = core::GetConfig();
  if (cfg && !cfg->app.IsRegisterEnabled()) {
    core::write_plain_text(w, 403, core::T("err_register_disabled"));
    return {};
  }
  if (core::GetSessionUser(r)) {
    redirect_to(w, r, "/user/dashboard");
    return {};
  }
  auto preamble = serve_auth_preamble(r, w, cfg.get(), kRegisterPage);
  if (!preamble) return {};
  const std::string csrf = std::move(*preamble);

  auto parsed = r.parse_form();
  RegisterForm f{util::trim(r.form_value("username")), util::trim(r.form_value("email")),
                 r.form_value("password")};
  auto failed = [&](const char* key, bool keep_fields) {
    PageData data{{"Error", core::T(key)}, {"CSRFToken", csrf}};
    if (keep_fields) data["Username"] = f.username, data["Email"] = f.email;
    renderAuth(w, r, "register.html", "nav_register", std::move(data));
    return Result<void>();
  };
  if (!core::CheckCSRF(r)) return failed("err_csrf", false);
  if (!parsed) return failed("err_input_invalid", false);
  const std::string ip = core::clientIP(r);
  // Counted per client block and prefix; only attempts with a solved captcha are counted (and so
  // make an entry).
  if (clientRateFull("reg", ip, kRegisterLimit, kRegisterWindow)) return failed("err_rate_limit", false);
  if (const char* problem = input_problem(f)) return failed(problem, true);
  if (!authCaptchaOK(r)) return failed("err_captcha", true);
  if (!clientRateAllow("reg", ip, kRegisterLimit, kRegisterWindow)) return failed("err_rate_limit", false);
  auto hash = hash_password(f.password);
  if (!hash) {
    util::warnf("warn: registration hash:", "%v", hash.error().message);
    return fail("hash error");
  }
  auto id = create_member(f, *hash, cfg.get());
  if (!id) return failed("err_register_exists", true);

  // The account stands even when the token cannot be stored; the dashboard then asks for a
  // sign-in.
  if (auto token = core::touchUserLoginToken(*id))
    core::SetUserSession(w, r, *id, f.username, *token);
  else
    util::warnf("warn: registration token:", "%v", token.error().message);
  core::writeAudit(0, *id, "user.register", "user", *id, ip, "");
  redirect_to(w, r, "/user/dashboard");
  return {};
}

}  // namespace zb::accounts
