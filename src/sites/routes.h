#pragma once
// The routes of the sites feature: the site switch, the sites page with its form posts and the
// sites API (sites/handlers.h). Registering them also gives the panel's page base its site list.
#include "http/router.h"

namespace zb::sites {

void RegisterSitesRoutes(http::Router& router);

}  // namespace zb::sites
