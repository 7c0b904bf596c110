#include "accounts/routes.h"

#include "accounts/captcha.h"

namespace zb::accounts {

void RegisterAccountsRoutes(http::Router& r) {
  r.handle("GET /api/captcha", HandleAPICaptcha);
}

}  // namespace zb::accounts
