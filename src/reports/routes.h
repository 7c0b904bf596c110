#pragma once
// The routes of the report pages and APIs of the user panel (reports/handlers.h).
#include "http/router.h"

namespace zb::reports {

void RegisterReportsRoutes(http::Router& router);

}  // namespace zb::reports
