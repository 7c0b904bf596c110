#pragma once
#include "http/router.h"

namespace zb::admin {

// The install wizard and its API, and the console.
void RegisterAdminRoutes(http::Router& r);

}  // namespace zb::admin
