/*
 * Maps the public site's URL patterns to their handlers, after first handing the page renderer its
 * three site-wide setting sources. Each built-in page gets its own exact route whose handler holds
 * its stem. Other single-segment paths go to the custom-page handler. The logo and favicon upload
 * routes carry body limits and the replies sent when a body is over them.
 */
#include "public/routes.h"

#include <string>

#include "core/page/page_settings.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/favicon.h"
#include "public/handlers.h"
#include "public/page_texts.h"
#include "public/routes_detail.h"
#include "public/site_embed.h"
#include "util/log.h"

namespace zb::pub {

namespace {

// The handler of one built-in page.
http::Handler registerPublicPageRoute(std::string stem) {
  // The stem is moved into the closure, so each route keeps its own copy for every request.
  return [stem = std::move(stem)](http::Request& r, http::Response& w) { HandlePublicSitePage(r, w, stem); };
}

}  // namespace

void RegisterPublicRoutes(http::Router& r) {
  // This is set before any route is added, so the embed HTML, compliance notices and footer links
  // are all available to every page the handlers render.
  core::SetPageSettingsSource({.site_embed = &GetSiteEmbed,
                               .compliance = &CompliancePublicViewForTemplate,
                               .footer_links = &ResolveFooterNavLinks});
  r.handle("GET /{$}", HandleHome);
  for (auto stem : kBuiltinPageStems)
    r.handle("GET /" + std::string(stem), registerPublicPageRoute(std::string(stem)));
  r.handle("GET /{stem}", HandlePublicCustomSitePage);
  r.handle("GET /user", HandleUserIndex);
  r.handle("GET /user/", HandleUserIndex);
  r.handle("GET /robots.txt", HandleRobotsTxt);
  r.handle("GET /sitemap.xml", HandleSitemapXML);

  r.handle("GET /admin/site-pages", HandleAdminSitePages);
  r.handle("POST /admin/site-pages", HandleAdminSitePages);

  r.handle("GET /favicon.ico", HandleFavicon);
  r.handle("GET /cache/logo/", ServeSiteLogo);
  r.handle("POST /api/admin/logo-upload", HandleAdminLogoUpload,
           {.body_limit = 2098176, .too_large = &logo_upload_too_large});
  r.handle("POST /api/admin/favicon", AdminFaviconUploadHandler,
           {.body_limit = kFaviconRequestBytes, .too_large = &favicon_upload_too_large});
  r.handle("POST /api/admin/favicon/clear", AdminFaviconClearHandler);
}

void LoadPublicSettings() {
  // Only a failure is logged; the embed settings then keep what they held before the call.
  if (auto r = LoadSiteEmbedCache(); !r) util::logf("[boot] site embed cache: %v", r.error().message);
}

}  // namespace zb::pub
