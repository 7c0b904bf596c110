#pragma once
// The account pages. GET routes also answer HEAD. A handler that returns Result<void> is
// registered through the adapter (core/web/handler.h): core::api_handler for the pages with a
// JSON mode and the APIs, whose failures are the JSON error envelope ("session error", "hash
// error" with status 500; the APIs' refusals with their own status), core::page_handler for the
// OAuth2 flow, whose one refusal (HEAD) is the plain-text 405 "method".
#include "accounts/captcha_painter.h"
#include "http/router.h"
#include "util/error.h"

namespace zb::accounts {

// GET and POST /login: the sign-in form; JSON replies when the request asks for JSON.
Result<void> HandleLogin(http::Request& r, http::Response& w);
// GET and POST /register.
Result<void> HandleRegister(http::Request& r, http::Response& w);
// GET and POST /forgot: records the request for the administrator; no e-mail is sent.
void HandleForgot(http::Request& r, http::Response& w);
// POST /logout with the form token signs out; GET /logout (or a POST without the token) shows
// the page that asks for the POST.
void HandleLogout(http::Request& r, http::Response& w);
// GET and POST /user/password.
void HandleUserPassword(http::Request& r, http::Response& w);
// GET /oauth/start: intent "link" (a signed-in user only) or "login", redirect (a local path).
Result<void> HandleOAuthStart(http::Request& r, http::Response& w);
// GET /oauth/callback: the provider's code, state and error.
Result<void> HandleOAuthCallback(http::Request& r, http::Response& w);
// GET /api/user/oauth/status: {linked, provider, ready} of the signed-in user.
Result<void> HandleAPIUserOAuthStatus(http::Request& r, http::Response& w);
// POST /api/user/oauth/unlink: removes the user's identity of the configured provider.
Result<void> HandleAPIUserOAuthUnlink(http::Request& r, http::Response& w);
// GET /api/captcha: {"image": data URL, "key": key, "success": true} with Cache-Control
// "no-store"; 429 when the client holds its share of the store or of the pictures waiting to be
// drawn (its code is then dropped); 500 "captcha generate failed" when the picture or the random
// source fails; 503 when the painter has stopped. The picture is drawn by the painter
// (captcha_painter.h), not on the worker: the reply is deferred until it is done.
Result<void> HandleAPICaptcha(http::Request& r, http::Response& w);
// The same with a painter of the caller's (tests).
Result<void> serve_captcha(CaptchaPainter& painter, http::Request& r, http::Response& w);

}  // namespace zb::accounts
