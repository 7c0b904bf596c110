#pragma once
// The handlers of the sites feature: the site switch, the sites page with its form posts and
// the sites API.
#include "http/router.h"

namespace zb::sites {

void HandleUserSetSite(http::Request& r, http::Response& w);
void HandleUserSites(http::Request& r, http::Response& w);
void HandleUserSiteForm(http::Request& r, http::Response& w);
void HandleUserSiteDelete(http::Request& r, http::Response& w);
void HandleUserEmbed(http::Request& r, http::Response& w);
void HandleAPISiteGet(http::Request& r, http::Response& w);
void HandleAPISiteSave(http::Request& r, http::Response& w);
void HandleAPISiteEmbed(http::Request& r, http::Response& w);

}  // namespace zb::sites
