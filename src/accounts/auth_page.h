#pragma once
// What the sign-in family of pages shares: the page frame, the captcha check, the field checks
// and the redirect.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/oauth_hooks.h"
#include "http/router.h"
#include "util/utf8.h"

namespace zb::accounts {

// The column sizes of zb_users, in characters.
inline constexpr size_t kMaxUsernameChars = 64;
inline constexpr size_t kMaxEmailChars = 191;

// The captcha of a form: its fields captcha_key and captcha, checked (and consumed) once.
bool authCaptchaOK(http::Request& r);

// A page of the sign-in family: page base without a user, title of title_key and the site
// name, CurrentPage "auth", the CSRF token from data["CSRFToken"].
void renderAuth(http::Response& w, const http::Request& r, const std::string& name,
                const std::string& title_key, PageData data);

// What sets the sign-in and the registration page apart in the steps they share.
struct AuthPageSpec {
  const char* template_name;  // "login.html"
  const char* title_key;      // "nav_login"
  bool registration = false;  // the registration switches (SSO-only registration, its button)
  // The answer to a POST in SSO-only mode.
  std::function<void(http::Request&, http::Response&)> refuse_sso_post;
  // The form page's own data keys (may be empty); the OAuth2 keys read its Redirect.
  std::function<void(http::Request&, PageData&)> form_data;
};

// The steps the sign-in and registration pages share once the visitor is known to be signed
// out. SSO-only mode (OAuth2 ready and the page's local switch off): a POST is refused, a GET
// with a known sign-in error code in "err" shows the page with Error, CSRFToken and
// SSOLoginOnly, any other GET starts the flow with intent "login". Otherwise the CSRF cookie is
// ensured and a GET (or HEAD) shows the form: CSRFToken, Error of a known code, the page's own
// keys, then the provider button and the session probe. Returns the CSRF token when
// the request is a POST the page handles itself, nothing when the preamble has answered.
std::optional<std::string> serve_auth_preamble(http::Request& r, http::Response& w, const core::Config* cfg,
                                               const AuthPageSpec& spec);

using util::check_text;
using util::TextCheck;
// Valid UTF-8 without a NUL byte (passwords may hold any other character).
bool valid_password(std::string_view password);

// 302 Found to a local target.
void redirect_to(http::Response& w, const http::Request& r, std::string_view target);
int64_t now_unix();

}  // namespace zb::accounts
