/*
 * Registers the user panel's report routes on a router: the page handlers directly, and the two
 * JSON endpoints wrapped in core::api_handler.
 */
#include "reports/routes.h"

#include "core/web/handler.h"
#include "reports/handlers.h"

namespace zb::reports {

void RegisterReportsRoutes(http::Router& r) {
  r.handle("GET /user/dashboard", HandleUserDashboard);
  r.handle("GET /api/user/dashboard", core::api_handler(HandleAPIDashboardData));
  r.handle("GET /user/sources", HandleUserSources);
  r.handle("GET /user/pages", HandleUserPages);
  r.handle("GET /user/events", HandleUserEvents);
  // Goals and funnels each serve both GET and POST through a single handler.
  r.handle("GET /user/goals", HandleUserGoals);
  r.handle("POST /user/goals", HandleUserGoals);
  r.handle("GET /user/funnels", HandleUserFunnels);
  r.handle("POST /user/funnels", HandleUserFunnels);
  r.handle("GET /user/heatmap", HandleUserHeatmap);
  r.handle("GET /user/realtime", HandleUserRealtime);
  r.handle("GET /api/user/realtime", core::api_handler(HandleAPIUserRealtime));
  r.handle("GET /user/sessions", HandleUserSessions);
}

}  // namespace zb::reports
