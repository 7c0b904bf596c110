/*
 * Serves the per-page site settings and the favicon link. Three atomic function pointers hold the
 * readers that SetPageSettingsSource installs; each page_* getter loads its pointer and returns
 * the type's default while it is null. The favicon helpers accept only files under /cache/favicon/
 * and derive the link's href and MIME type.
 */
#include "core/page/page_settings.h"

#include <atomic>

#include "core/config.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

namespace {

std::atomic<std::pair<std::string, std::string> (*)()> g_site_embed{nullptr};
std::atomic<CompliancePublicView (*)()> g_compliance{nullptr};
std::atomic<std::vector<FooterNavLink> (*)()> g_footer_links{nullptr};

}  // namespace

void SetPageSettingsSource(const PageSettingsSource& source) {
  // Each pointer is stored on its own, so a reader running during installation may see some
  // readers set and others not yet set.
  g_site_embed.store(source.site_embed);
  g_compliance.store(source.compliance);
  g_footer_links.store(source.footer_links);
}

std::pair<std::string, std::string> page_site_embed() {
  auto f = g_site_embed.load();
  return f ? f() : std::pair<std::string, std::string>{};
}

CompliancePublicView page_compliance_view() {
  auto f = g_compliance.load();
  return f ? f() : CompliancePublicView{};
}

std::vector<FooterNavLink> page_footer_links() {
  auto f = g_footer_links.load();
  return f ? f() : std::vector<FooterNavLink>{};
}

std::string sanitizeFaviconWebPath(const std::string& path) {
  std::string p = util::trim(path);
  const std::string prefix = "/cache/favicon/";
  if (!p.starts_with(prefix)) return "";
  std::string name = p.substr(prefix.size());
  // The name must be one segment without slashes, backslashes or "..".
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
    return "";
  std::string ext = util::to_lower(util::path_ext(name));
  for (const char* ok : {".ico", ".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (ext == ok) return p;
  return "";
}

std::string EffectiveFaviconURL() {
  ConfigPtr c = GetConfig();
  return c ? sanitizeFaviconWebPath(c->app.favicon_url) : "";
}

std::string FaviconPublicHref() {
  ConfigPtr c = GetConfig();
  int64_t rev = c ? c->app.favicon_revision : 0;
  // The href is always /favicon.ico; a positive revision adds ?v=, so a changed favicon gets a new
  // address that caches have not stored.
  return rev > 0 ? "/favicon.ico?v=" + std::to_string(rev) : "/favicon.ico";
}

std::string FaviconMIMEForPath(const std::string& path) {
  std::string ext = util::to_lower(util::path_ext(path));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  // ".ico" and any unknown extension map to image/x-icon.
  return "image/x-icon";
}

std::pair<std::string, std::string> FaviconHrefForHTML() {
  std::string custom = EffectiveFaviconURL();
  // Without a valid custom favicon the type stays image/x-icon.
  return {FaviconPublicHref(), custom.empty() ? "image/x-icon" : FaviconMIMEForPath(custom)};
}

}  // namespace zb::core
