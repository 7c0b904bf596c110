#pragma once
// The handlers of the sites feature: the site switch, the sites page with its form posts and
// the sites API. Those that return Result<void> are registered through core::api_handler: their
// failures are JSON error envelopes (401, 403, 404, and 400 with the form's message).
#include "http/router.h"
#include "util/error.h"

namespace zb::sites {

void HandleUserSetSite(http::Request& r, http::Response& w);
void HandleUserSites(http::Request& r, http::Response& w);
void HandleUserSiteForm(http::Request& r, http::Response& w);
Result<void> HandleUserSiteDelete(http::Request& r, http::Response& w);
void HandleUserEmbed(http::Request& r, http::Response& w);
Result<void> HandleAPISiteGet(http::Request& r, http::Response& w);
Result<void> HandleAPISiteSave(http::Request& r, http::Response& w);
Result<void> HandleAPISiteEmbed(http::Request& r, http::Response& w);

}  // namespace zb::sites
