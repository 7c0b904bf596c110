#pragma once
// What the sign-in family of pages shares: the page frame, the captcha check, the field checks
// and the redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/oauth_hooks.h"
#include "http/router.h"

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

enum class TextCheck { Ok, Invalid, TooLong };
// Valid UTF-8 without control characters, at most max_chars characters.
TextCheck check_text(std::string_view text, size_t max_chars);
// Valid UTF-8 without a NUL byte (passwords may hold any other character).
bool valid_password(std::string_view password);

// 302 Found to a local target.
void redirect_to(http::Response& w, const http::Request& r, std::string_view target);
int64_t now_unix();

}  // namespace zb::accounts
