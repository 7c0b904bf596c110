#pragma once
// The account pages. GET routes also answer HEAD. A handler that returns Result<void> is
// registered through core::api_handler: its internal failures ("session error", "hash error")
// are answered with the JSON error envelope and status 500.
#include "http/router.h"
#include "util/error.h"

namespace zb::accounts {

// GET and POST /login: the sign-in form; JSON replies when the request asks for JSON.
Result<void> HandleLogin(http::Request& r, http::Response& w);
// GET and POST /register.
Result<void> HandleRegister(http::Request& r, http::Response& w);
// GET and POST /forgot: records the request for the administrator; no e-mail is sent.
void HandleForgot(http::Request& r, http::Response& w);
// GET /logout.
void HandleLogout(http::Request& r, http::Response& w);
// GET and POST /user/password.
void HandleUserPassword(http::Request& r, http::Response& w);
// GET /oauth/start: intent "link" (a signed-in user only) or "login", redirect (a local path).
void HandleOAuthStart(http::Request& r, http::Response& w);
// GET /oauth/callback: the provider's code, state and error.
void HandleOAuthCallback(http::Request& r, http::Response& w);
// GET /api/user/oauth/status: {linked, provider, ready} of the signed-in user.
void HandleAPIUserOAuthStatus(http::Request& r, http::Response& w);
// POST /api/user/oauth/unlink: removes the user's identity of the configured provider.
void HandleAPIUserOAuthUnlink(http::Request& r, http::Response& w);

}  // namespace zb::accounts
