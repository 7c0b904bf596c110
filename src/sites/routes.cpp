/*
 * Wires the sites handlers to their paths and gives the panel's page base its site-list loader.
 * The plain page handlers write their own replies. Delete and the API routes go through
 * core::api_handler, which turns a failed result into a JSON error envelope.
 */
#include "sites/routes.h"

#include "core/page/page_record.h"
#include "core/web/handler.h"
#include "sites/handlers.h"
#include "sites/site_context.h"

namespace zb::sites {

void RegisterSitesRoutes(http::Router& r) {
  core::SetUserSitesLoader(&loadUserSitesList);
  r.handle("GET /user/set-site", HandleUserSetSite);
  r.handle("POST /user/set-site", HandleUserSetSite);
  r.handle("GET /user/sites", HandleUserSites);
  r.handle("GET /user/sites/add", HandleUserSiteForm);
  r.handle("POST /user/sites/add", HandleUserSiteForm);
  r.handle("GET /user/sites/{ref}/edit", HandleUserSiteForm);
  r.handle("POST /user/sites/{ref}/edit", HandleUserSiteForm);
  r.handle("POST /user/sites/{ref}/delete", core::api_handler(HandleUserSiteDelete));
  r.handle("GET /user/sites/{ref}/embed", HandleUserEmbed);
  r.handle("GET /api/user/sites/{ref}", core::api_handler(HandleAPISiteGet));
  // Both paths share one handler: with no {ref} the handler creates a site, and with one it
  // updates that site.
  r.handle("POST /api/user/sites", core::api_handler(HandleAPISiteSave));
  r.handle("POST /api/user/sites/{ref}", core::api_handler(HandleAPISiteSave));
  r.handle("GET /api/user/sites/{ref}/embed", core::api_handler(HandleAPISiteEmbed));
}

}  // namespace zb::sites
