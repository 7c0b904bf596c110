#pragma once
// The routes of the sites feature: the site switch, the sites page with its form posts, the
// sites API and the report pages and APIs (sites/reports.h). Registering them also gives the
// panel's page base its site list.
#include "http/router.h"

namespace zb::sites {

void RegisterSitesRoutes(http::Router& router);

void HandleUserSetSite(http::Request& r, http::Response& w);
void HandleUserSites(http::Request& r, http::Response& w);
void HandleUserSiteForm(http::Request& r, http::Response& w);
void HandleUserSiteDelete(http::Request& r, http::Response& w);
void HandleUserEmbed(http::Request& r, http::Response& w);
void HandleAPISiteGet(http::Request& r, http::Response& w);
void HandleAPISiteSave(http::Request& r, http::Response& w);
void HandleAPISiteEmbed(http::Request& r, http::Response& w);

}  // namespace zb::sites
