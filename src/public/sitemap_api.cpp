// GET and HEAD /robots.txt and /sitemap.xml: what search engines may read, and where.
#include "core/config.h"
#include "public/custom_pages.h"
#include "public/handlers.h"
#include "util/html.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

std::string site_base() {
  return util::trim_right_chars(core::SiteURL(), "/");
}

}  // namespace

void HandleRobotsTxt(http::Request& r, http::Response& w) {
  std::string body =
      "# Zembrite\n"
      "User-agent: *\n"
      "Allow: /\n"
      "Disallow: /admin\n"
      "Disallow: /api/\n"
      "Disallow: /user/\n"
      "Disallow: /install\n"
      "Disallow: /collect\n"
      "\n"
      "Sitemap: " +
      site_base() + "/sitemap.xml\n";
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.status = 200;
  // HEAD gets the Content-Length of the body it would have received, and no body.
  if (r.method == "HEAD") {
    w.headers.set("Content-Length", std::to_string(body.size()));
    return;
  }
  w.body = std::move(body);
}

void HandleSitemapXML(http::Request& r, http::Response& w) {
  // The addresses are XML text: a site address holding "&" stays well-formed.
  std::string base = util::html_escape(site_base());
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><urlset "
      "xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  // Home, login and register always come first, then the public pages; each path is escaped on its
  // own.
  std::vector<std::string> paths = {"/", "/login", "/register"};
  for (auto& p : AllPublicPageSitemapPaths()) paths.push_back(std::move(p));
  for (const auto& p : paths) doc += "<url><loc>" + base + util::html_escape(p) + "</loc></url>";
  doc += "</urlset>";
  w.headers.set("Content-Type", "application/xml; charset=utf-8");
  w.status = 200;
  // Unlike robots.txt, HEAD here sets no Content-Length.
  if (r.method == "HEAD") return;
  w.body = std::move(doc);
}

}  // namespace zb::pub
