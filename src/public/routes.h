#pragma once
#include "http/router.h"

namespace zb::pub {

// The public pages, robots.txt and sitemap.xml, the branding routes (logo pictures, favicon and
// their uploads) and the site-pages editor; also hands the renderer the site settings every
// page carries (custom head and footer HTML, compliance notices, footer links).
void RegisterPublicRoutes(http::Router& r);

// Start-up, before the database: the custom head and footer HTML is loaded (a failure is only
// logged: "[boot] site embed cache: ...").
void LoadPublicSettings();

}  // namespace zb::pub
