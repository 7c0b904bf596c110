/*
 * Helpers for the sign-in and registration handlers: the captcha check against the shared store,
 * the page frame built on the user-less template base, and the preamble that decides whether the
 * handler or this code answers a request. serve_auth_preamble either renders or redirects through
 * renderAuth and the OAuth hooks, or hands a POST back with its CSRF token.
 */
#include "accounts/auth_page.h"

#include <ctime>

#include "accounts/captcha.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/session.h"
#include "util/utf8.h"

namespace zb::accounts {

bool authCaptchaOK(http::Request& r) {
  // A missing field reads as empty and is refused. Any answer, right or wrong, uses up the stored
  // code, because take removes it before the comparison.
  return VerifyAndConsumeCaptcha(r.form_value("captcha_key"), r.form_value("captcha"));
}

void renderAuth(http::Response& w, const http::Request& r, const std::string& name,
                const std::string& title_key, PageData data) {
  core::TemplateData d = core::baseTemplateUser(r, std::nullopt);
  d.Title = core::userPageTitle(title_key, d.SiteName);
  d.CurrentPage = "auth";
  // Only a text value sets the token; any other type leaves the one baseTemplateUser gave.
  if (auto it = data.find("CSRFToken"); it != data.end() && it->second.is_text())
    d.CSRFToken = it->second.as_text();
  d.Data = std::move(data);
  core::Render(w, name, d);
}

std::optional<std::string> serve_auth_preamble(http::Request& r, http::Response& w, const core::Config* cfg,
                                               const AuthPageSpec& spec) {
  const bool post = r.method == "POST";
  const bool sso_only = oauth_flow_ready(cfg) && (spec.registration ? cfg->DisableLocalRegisterEffective()
                                                                    : cfg->DisableLocalLoginEffective());
  if (sso_only) {
    if (post) {
      spec.refuse_sso_post(r, w);
      return std::nullopt;
    }
    auto err = oauthLoginErrKey(r);
    if (!err) {
      startOAuthAuthorization(w, r, "login");
      return std::nullopt;
    }
    // The SSO-only error page still carries a CSRF token, so the cookie is ensured before it
    // renders.
    std::string csrf = core::EnsureCSRFCookie(w, r);
    renderAuth(w, r, spec.template_name, spec.title_key,
               {{"Error", *err}, {"CSRFToken", csrf}, {"SSOLoginOnly", true}});
    return std::nullopt;
  }
  std::string csrf = core::EnsureCSRFCookie(w, r);
  // A POST returns before any page data is built; the caller checks the form against this token.
  if (post) return csrf;
  PageData data{{"CSRFToken", csrf}};
  // form_data runs after this line, so a page may overwrite Error or add keys that the OAuth hooks
  // then read.
  if (auto err = oauthLoginErrKey(r)) data["Error"] = *err;
  if (spec.form_data) spec.form_data(r, data);
  if (spec.registration)
    appendOAuthHybridRegisterData(data, cfg);
  else
    appendOAuthHybridLoginData(data, cfg);
  appendOAuthSessionProbe(data, cfg, r);
  renderAuth(w, r, spec.template_name, spec.title_key, std::move(data));
  return std::nullopt;
}

bool valid_password(std::string_view password) {
  return util::utf8_valid(password) && password.find('\0') == std::string_view::npos;
}

void redirect_to(http::Response& w, const http::Request& r, std::string_view target) {
  w.redirect(r, target, 302);
}

int64_t now_unix() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace zb::accounts
