#include "sites/routes.h"

#include "core/page/page_record.h"
#include "sites/reports.h"
#include "sites/site_context.h"

namespace zb::sites {

void RegisterSitesRoutes(http::Router& r) {
  core::SetUserSitesLoader(&loadUserSitesList);
  r.handle("GET /user/set-site", HandleUserSetSite);
  r.handle("GET /user/sites", HandleUserSites);
  r.handle("GET /user/sites/add", HandleUserSiteForm);
  r.handle("POST /user/sites/add", HandleUserSiteForm);
  r.handle("GET /user/sites/{ref}/edit", HandleUserSiteForm);
  r.handle("POST /user/sites/{ref}/edit", HandleUserSiteForm);
  r.handle("POST /user/sites/{ref}/delete", HandleUserSiteDelete);
  r.handle("GET /user/sites/{ref}/embed", HandleUserEmbed);
  r.handle("GET /api/user/sites/{ref}", HandleAPISiteGet);
  r.handle("POST /api/user/sites", HandleAPISiteSave);
  r.handle("POST /api/user/sites/{ref}", HandleAPISiteSave);
  r.handle("GET /api/user/sites/{ref}/embed", HandleAPISiteEmbed);
  // Reports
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

}  // namespace zb::sites
