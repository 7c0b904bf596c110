#pragma once
// The OAuth2 authorization-code flow between /oauth/start and /oauth/callback.
//
// The start makes a random state, keeps it with the intent ("login" or "link") and the local
// path to return to in three short-lived cookies, and sends the browser to the provider. The
// callback compares the state with its cookie in constant time, clears the cookies, exchanges
// the code, fetches the user information and then links the identity to the signed-in user
// (intent "link") or signs the visitor in to the identity's account (intent "login"). Every
// failure ends in a redirect with an error code: "/login?err=CODE" for a sign-in, the page the
// link was started from with "oauth_err=CODE" for a link. Nothing of the flow is kept on the
// server.
//
// Flow cookies: oauth_csrf (the state), oauth_intent, oauth_next (deleted when there is no path);
// Path "/", Max-Age 600, HttpOnly, SameSite Lax, Secure when oauth2.cookie_secure is set or the
// request came over HTTPS. Every path written into oauth_next or redirected to passes
// safeRedirect.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "http/router.h"
#include "util/error.h"

namespace zb::accounts {

bool oauthCookieSecure(const core::OAuth2Config& block, const http::Request& r);
void setOAuthFlowCookies(http::Response& w, const http::Request& r, const core::OAuth2Config& block,
                         const std::string& state, const std::string& next, std::string_view intent);
void clearOAuthFlowCookies(http::Response& w, const http::Request& r, const core::OAuth2Config& block);
// The safe oauth_next cookie, else "/user/password".
std::string oauthLinkReturnPath(const http::Request& r);
// The provider's authorization address: authorize_url with its own query kept and response_type,
// client_id, redirect_uri, scope and state set, keys in ascending order.
Result<std::string> oauth_authorize_address(const core::OAuth2Config& block, const std::string& state);
// A new login token and the session cookies, then the audit row "user.oauth_login". When the
// token cannot be stored it answers 302 "/login?err=oauth_failed" and returns false.
bool oauthEstablishSession(http::Response& w, const http::Request& r, int64_t user_id,
                           const std::string& username);

}  // namespace zb::accounts
