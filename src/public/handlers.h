#pragma once
// The handlers of the public site and its branding. GET routes also answer HEAD, except the
// information pages, which answer only GET (HEAD gets 405 "Method Not Allowed").
#include <string_view>

#include "http/router.h"
#include "util/error.h"

namespace zb::pub {

// GET / (the root only): home.html.
void HandleHome(http::Request& r, http::Response& w);
// The rendered 404 page (404.html) that the public handlers fall back to.
void HandleNotFound(http::Request& r, http::Response& w);
// GET /help, /terms, /privacy, /contact, /about and the custom pages: site_page.html.
void HandlePublicSitePage(http::Request& r, http::Response& w, std::string_view stem);
// GET /{stem}: a custom page, else the rendered 404 page.
void HandlePublicCustomSitePage(http::Request& r, http::Response& w);
// GET /user and the unclaimed rest of /user/: 302 to /user/dashboard.
void HandleUserIndex(http::Request& r, http::Response& w);
// GET and HEAD /robots.txt and /sitemap.xml.
void HandleRobotsTxt(http::Request& r, http::Response& w);
void HandleSitemapXML(http::Request& r, http::Response& w);

// GET and POST /admin/site-pages: admin_site_pages.html.
void HandleAdminSitePages(http::Request& r, http::Response& w);

// POST /api/admin/logo-upload and GET /cache/logo/...
void HandleAdminLogoUpload(http::Request& r, http::Response& w);
void ServeSiteLogo(http::Request& r, http::Response& w);
// GET and HEAD /favicon.ico; POST /api/admin/favicon and /api/admin/favicon/clear.
void HandleFavicon(http::Request& r, http::Response& w);
void AdminFaviconUploadHandler(http::Request& r, http::Response& w);
void AdminFaviconClearHandler(http::Request& r, http::Response& w);

}  // namespace zb::pub
