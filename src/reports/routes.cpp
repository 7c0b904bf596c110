#include "reports/routes.h"

#include "reports/handlers.h"

namespace zb::reports {

void RegisterReportsRoutes(http::Router& r) {
  r.handle("GET /user/dashboard", HandleUserDashboard);
  r.handle("GET /api/user/dashboard", HandleAPIDashboardData);
  r.handle("GET /user/sources", HandleUserSources);
  r.handle("GET /user/pages", HandleUserPages);
  r.handle("GET /user/events", HandleUserEvents);
  r.handle("GET /user/goals", HandleUserGoals);
  r.handle("POST /user/goals", HandleUserGoals);
  r.handle("GET /user/funnels", HandleUserFunnels);
  r.handle("POST /user/funnels", HandleUserFunnels);
  r.handle("GET /user/heatmap", HandleUserHeatmap);
  r.handle("GET /user/realtime", HandleUserRealtime);
  r.handle("GET /api/user/realtime", HandleAPIUserRealtime);
  r.handle("GET /user/sessions", HandleUserSessions);
}

}  // namespace zb::reports
