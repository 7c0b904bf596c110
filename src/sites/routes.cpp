#include "sites/routes.h"

#include "core/page/page_record.h"
#include "sites/handlers.h"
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
}

}  // namespace zb::sites
