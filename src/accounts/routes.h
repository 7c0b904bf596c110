#pragma once
#include "http/router.h"

namespace zb::accounts {

// The captcha API and the account pages.
void RegisterAccountsRoutes(http::Router& r);

}  // namespace zb::accounts
