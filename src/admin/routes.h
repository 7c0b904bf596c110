#pragma once
#include "http/router.h"

namespace zb::admin {

// The install wizard and its API.
void RegisterAdminRoutes(http::Router& r);

}  // namespace zb::admin
