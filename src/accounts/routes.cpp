/*
 * Binds each account URL to its handler on the router: the captcha API, sign-in, registration, the
 * forgotten-password form, sign-out, password change and the OAuth endpoints. Where a page takes
 * both GET and POST, both methods share one handler, which tells them apart itself. Handlers are
 * registered either through core::api_handler, through core::page_handler, or as plain handlers.
 */
#include "accounts/routes.h"

#include "accounts/handlers.h"
#include "core/web/handler.h"

namespace zb::accounts {

void RegisterAccountsRoutes(http::Router& r) {
  r.handle("GET /api/captcha", core::api_handler(HandleAPICaptcha));
  r.handle("GET /login", core::api_handler(HandleLogin));
  r.handle("POST /login", core::api_handler(HandleLogin));
  r.handle("GET /register", core::api_handler(HandleRegister));
  r.handle("POST /register", core::api_handler(HandleRegister));
  // Forgot, logout and password-change handlers are registered directly, without an adapter.
  r.handle("GET /forgot", HandleForgot);
  r.handle("POST /forgot", HandleForgot);
  r.handle("GET /logout", HandleLogout);
  r.handle("POST /logout", HandleLogout);
  r.handle("GET /user/password", HandleUserPassword);
  r.handle("POST /user/password", HandleUserPassword);
  r.handle("GET /oauth/start", core::page_handler(HandleOAuthStart));
  r.handle("GET /oauth/callback", core::page_handler(HandleOAuthCallback));
  r.handle("GET /api/user/oauth/status", core::api_handler(HandleAPIUserOAuthStatus));
  r.handle("POST /api/user/oauth/unlink", core::api_handler(HandleAPIUserOAuthUnlink));
}

}  // namespace zb::accounts
