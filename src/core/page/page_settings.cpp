#include "core/page/page_settings.h"

#include "core/config.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

std::pair<std::string, std::string> GetSiteEmbed() {
  return {};
}

CompliancePublicView get_compliance_public_view() {
  return {};
}

std::vector<FooterNavLink> ResolveFooterNavLinks() {
  return {};
}

std::string sanitizeFaviconWebPath(const std::string& path) {
  std::string p = util::trim(path);
  const std::string prefix = "/cache/favicon/";
  if (!p.starts_with(prefix)) return "";
  std::string name = p.substr(prefix.size());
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
  return rev > 0 ? "/favicon.ico?v=" + std::to_string(rev) : "/favicon.ico";
}

std::string FaviconMIMEForPath(const std::string& path) {
  std::string ext = util::to_lower(util::path_ext(path));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/x-icon";
}

std::pair<std::string, std::string> FaviconHrefForHTML() {
  std::string custom = EffectiveFaviconURL();
  return {FaviconPublicHref(), custom.empty() ? "image/x-icon" : FaviconMIMEForPath(custom)};
}

}  // namespace zb::core
